#pragma once

#include <string>

#include "framework/ServiceUtils.h"

namespace qelvar {

// What the service tells the service framework about itself: its description and the status line
// of its start, its restart rule after failures, the settings of its systemd unit, the
// distribution's unit it replaces and the accounts it refuses. The unit that "/INSTALL" writes
// and the one the Debian package carries are both made from this (TSystemdUnits::UnitText), so
// they cannot drift apart. The texts are in the language of the installation: call it after the
// translation has been initialised.
TServiceDefinition QelvarServiceDefinition();

// The comment at the top of the Debian package's unit (its lines without "# "): where the unit
// comes from, how an administrator changes it, and the restart rule of pDefinition in words.
std::string PackagedUnitHeader(const TServiceDefinition& pDefinition);

}  // namespace qelvar
