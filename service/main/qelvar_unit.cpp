// Writes the systemd unit of the Debian package at build time, from the service's definition and
// by the same code that writes the unit of "qelvar /INSTALL", so that the two cannot drift apart.
//
// Usage: qelvar-unit PROGRAM OUTPUT
// PROGRAM: the absolute path the package installs the service's program at.

#include <exception>
#include <iostream>

#include "platform/AtomicFile.h"
#include "service/QelvarControl.h"
#include "service/ServiceDefinition.h"

int main(int argc, char** argv) {
  using namespace qelvar;
  if (argc != 3) {
    std::cerr << "usage: qelvar-unit PROGRAM OUTPUT\n";
    return 64;
  }
  try {
    const TServiceDefinition definition = QelvarServiceDefinition();
    platform::WriteFileAtomically(argv[2], TSystemdUnits::UnitText(kServiceDisplayName, definition, argv[1], "",
                                                                   PackagedUnitHeader(definition)));
  } catch (const std::exception& error) {
    std::cerr << "qelvar-unit: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
