#pragma once

#include <string>

#include "messages/MessageHandler.h"

namespace qelvar {

// Where the settings code sends what the administrator must see even when the log file is not
// set up yet: failures to open or save a settings file, unconvertible values, a kept-aside
// unreadable file. These go straight to the system log (identifier "Velmoor"), not through the
// message manager's handlers. Safe for concurrent use.
void WriteSettingsSystemLogEntry(TMessageLevel pLevel, const std::string& pText);

// Numbered backups of a settings file before it is replaced (Service.bak0.config is newest).
void RotateSettingsBackups(const std::string& pFileName, int pNumberOfBackups);

}  // namespace qelvar
