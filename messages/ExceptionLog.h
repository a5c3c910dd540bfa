#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/CallStack.h"

namespace qelvar {

// One failure that no code of the program handled: a fatal signal or an exception that reached
// std::terminate.
struct TExceptionReport {
  std::string ClassName;  // the exception's class, or the signal's name ("SIGSEGV")
  std::string Message;
  TCallStack CallStack;   // of the failing thread, innermost first
  std::uint32_t ThreadId = 0;
};

// Crash reports. Install hooks the handler into the fatal signals and std::terminate; for every
// failure it writes the exception report to the system log through the direct error path (with,
// first, an apology when the executable is more than a year old) and appends it to the bug report
// file. Nothing is sent anywhere. The process then ends as it would have: the service manager's
// restart rule brings the service back.
class TExceptionLogUtils {
 public:
  TExceptionLogUtils() = delete;

  // Call once during program start, before other threads exist.
  static void Install();

  // The report file: relative (the default, "bugreport.zer") means inside the program's folder of
  // "<machine-wide application data>/ZEL Software"; an absolute path is used as it stands.
  static void SetBugReportFile(const std::string& pPath);
  static std::string BugReportFilePath();

  // Handles one failure: the system-log entries and the report file. Runs on the failing
  // thread, inside a signal handler when a signal is the cause.
  static void ExceptionHandler(const TExceptionReport& pReport);

  // "Exception Class : ...\r\nException Message : ...\r\n" and one line per stack frame:
  // "<address in its module, decimal>  <line> <module> <unit> <function> +<line in the function>".
  static std::string ExceptionText(const TExceptionReport& pReport);
  // The text of the apology for an executable more than 365 days old.
  static std::string ApologyText();
};

}  // namespace qelvar
