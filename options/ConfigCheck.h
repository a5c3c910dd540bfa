#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "options/GlobalOptions.h"
#include "options/QelvarOptions.h"

namespace qelvar {

// The administrator's check of the settings files ("qelvar --check-config"): loads each file
// through the settings framework without writing, repairing or creating anything, and
// describes every problem in one line (control characters shown escaped):
//   - an application-data folder that does not exist,
//   - a file that is not well-formed or cannot be opened (the reason and position; what is not
//     a regular file or is larger than any settings file is refused unread), a symbolic link
//     to nothing, a file refused for its encoding (the first byte that cannot be read, with its
//     line and column),
//   - an element whose text cannot be converted (file, element, text, reason),
//   - a value that the service would change when it starts (element, old value, new value).
// Meant for the main thread of a short-lived program.

// Problems of one settings file. pOptions must have been made with ReadOptionsAfterCreation
// false and SaveOptionsBeforeDestroy sbdNever (so that nothing is written); this reads it.
// pPlannedRepairs lists what the start-up repair would change once the file is read.
std::vector<std::string> CheckSettingsFile(TZelGlobalOptions& pOptions,
                                           const std::function<std::vector<TSettingRepair>()>& pPlannedRepairs);

// Creation parameters for a settings object that is only looked at.
TOptionsCreateParams CheckOnlyParams(const std::string& pFileName);

// Problems of "Service.config" in the application-data folder.
std::vector<std::string> CheckServiceConfig();

// The whole check as the executable runs it: prepares the process (no folders created), runs
// CheckServiceConfig and every further check given, writes the problem lines to pOut and a
// summary to pErr. Returns the exit code: 0 without problems, 1 otherwise.
int RunConfigCheck(std::ostream& pOut, std::ostream& pErr,
                   const std::vector<std::function<std::vector<std::string>()>>& pFurtherChecks = {});

}  // namespace qelvar
