#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "messages/FileMessageHandler.h"
#include "support/CommandLine.h"

namespace qelvar {

// The start-up trace. Program initialisation calls Create with the command line before the
// service exists: a file handler for the trace file is registered with the message manager
// (no header, append mode, no backups) at mlSilent, raised to mlDebug when the command line
// asks for the trace (TCommandLine::DebugTrace: "DEBUGLOG" or "DEBUGMODE"). The file is
// "<application>-V<file version>-DebugLog.txt" in "<machine-wide application data>/ZEL Software/
// <application>/", where the application is the title or, without one, the executable's name.
// The service later clears the manager's handlers; trace lines then reach its own handlers at
// debug level.
//
// Trace lines read "<hh:mm:ss> <indentation><text>", written with WriteDebug; nothing is written
// while the trace is inactive. Safe for concurrent use by multiple threads.
class TDebug {
 public:
  TDebug() = delete;

  // Registers the trace handler (once; a second call replaces the first handler). The trace's
  // command line line shows the running executable and the arguments as pCommandLine.Shown has
  // them (a password's value as asterisks).
  static void Create(const TCommandLine& pCommandLine);

  static bool Active();
  // The trace file of this run, empty before Create.
  static std::string FilePath();
  // The handler Create registered (nullptr before).
  static std::shared_ptr<TFileMessageHandler> Handler();

  // Writes one trace line when the trace is active.
  static void Trace(std::string_view pText);
  // Raises (positive) or lowers (negative) the indentation of later lines, kept within 0..20.
  static void Indent(int pDelta);

  // `pName` with every character that has no place in a file name replaced by "_".
  static std::string FileNameSafe(std::string_view pName);
};

}  // namespace qelvar
