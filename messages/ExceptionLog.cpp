/*
 * Turns a crash into a report. Install routes std::terminate and fatal signals to handlers that
 * fill a TExceptionReport with class, message, call stack and thread. ExceptionHandler then writes
 * the report as debug messages, one or two system-log entries and a block appended to the bug
 * report file. ExceptionText renders the stack without the crash handling's own innermost frames,
 * and ReportBlock adds the field lines around that text. SetBugReportFile must run before other
 * threads, since the configured name is read without a lock.
 */
#include "messages/ExceptionLog.h"

#include <fmt/format.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>

#include "support/Application.h"
#include "messages/MessageManager.h"
#include "messages/WindowsEventLog.h"
#include "platform/Clock.h"
#include "platform/CrashSignals.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "support/DateTime.h"
#include "support/PathUtils.h"
#include "support/RegUtils.h"
#include "support/StringUtils.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;

// An executable last written more than this long ago adds the apology entry before the exception
// text.
constexpr auto cAgeLimit = std::chrono::days(365);
// A report that cannot finish in this time (the process too damaged) is cut short by the end.
constexpr auto cReportTimeLimit = 30s;

// Set once by SetBugReportFile before other threads run; read by the handler.
std::string& ConfiguredReportFile() {
  // Allocated and never deleted, so the string stays usable even while static objects are being
  // destroyed.
  static std::string* file = new std::string("bugreport.zer");
  return *file;
}

// The program's folder inside "ZEL Software". On a system whose file names know letter case,
// an existing folder whose name differs only in case (the service's "Qelvar" for the program
// "qelvar") is the program's folder, as it would be on Windows.
std::filesystem::path ProgramFolder() {
  const std::filesystem::path parent = ToPath(platform::CommonAppDataFolder()) / "ZEL Software";
  const std::string name = TApplication::Name();
  std::error_code error;
  // With the error code, a missing parent ends the loop at once and the default folder name is
  // used.
  for (const auto& entry : std::filesystem::directory_iterator(parent, error))
    if (entry.is_directory(error) && SameText(FromPath(entry.path().filename()), name)) return entry.path();
  return parent / name;
}

std::string LocalDateTime() { return ToLocalTime(platform::Clock().Now()).DateAndTime(); }

bool ExecutableOlderThanAYear() {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(platform::ModuleFileName(), error);
  // An unreadable time counts as not old.
  if (error) return false;
  const auto modifiedSystem = std::chrono::file_clock::to_sys(modified);
  return platform::Clock().Now() > modifiedSystem + cAgeLimit;
}

std::string DotNetVersion() {
  std::string version;
  // Any std::exception from the registry read leaves version empty.
  try {
    version = TRegUtils::GetKeyString("Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\Version",
                                      platform::TRegistryRoot::rrLocalMachine);
  } catch (const std::exception&) {
  }
  return version.empty() ? std::string(".NET 4.x not found!") : version;
}

// The report file's block for one failure: the fields, then the text of the system-log entry.
// Computer, user and owner are left empty: a report says what failed, not who ran it.
std::string ReportBlock(const TExceptionReport& pReport) {
  std::string block = fmt::format("{} Error Log V{}\r\n", TApplication::Name(), TApplication::FileVersion());
  const std::pair<const char*, std::string> fields[] = {
      {"date/time", LocalDateTime()},
      {"executable", platform::ModuleFileName()},
      {"version", TApplication::FileVersion()},
      {"Bitness", TApplication::Edition()},
      {"CrashedThreadID", fmt::format("${:04X}", pReport.ThreadId)},
      {".NET Version (4.x)", DotNetVersion()},
      {"computer name", ""},
      {"user name", ""},
      {"registered owner", ""}};
  // Names are padded to 19 columns, so every colon lines up in column 20.
  for (const auto& [name, value] : fields) block += fmt::format("{:<19}: {}\r\n", name, value);
  return block + TExceptionLogUtils::ExceptionText(pReport) + "\r\n";
}

// The frames of the report, without those of the crash handling itself.
bool IsHandlerFrame(const boost::stacktrace::frame& pFrame) {
  const std::string file = pFrame.source_file();
  // Frames not matched by their source file are still matched by function name, which covers
  // binaries without line information.
  if (file.ends_with("messages/ExceptionLog.cpp") || file.ends_with("/CrashSignals.cpp") ||
      file.find("boost/stacktrace") != std::string::npos)
    return true;
  const std::string name = pFrame.name();
  return name.find("TExceptionLogUtils") != std::string::npos || name.find("boost::stacktrace") != std::string::npos;
}

void OnFatalSignal(const platform::TFatalSignal& pSignal) {
  TExceptionReport report;
  report.ClassName = pSignal.name;
  // With a fault address, the message gets it in hexadecimal with a 0x prefix, e.g. "<description>
  // at address 0x1f40".
  report.Message = pSignal.address ? fmt::format("{} at address {:#x}", pSignal.description, *pSignal.address)
                                   : pSignal.description;
  report.CallStack = TCallStack::Capture();
  report.ThreadId = platform::CurrentThreadId();
  TExceptionLogUtils::ExceptionHandler(report);
}

[[noreturn]] void OnTerminate() {
  // When a crash report is already running, no second report is made; the process aborts either
  // way.
  if (!platform::CrashReportRunning()) {
    platform::MarkCrashReportRunning();
    TExceptionReport report;
    report.CallStack = TCallStack::Capture();
    report.ThreadId = platform::CurrentThreadId();
    report.ClassName = "std::terminate";
    report.Message = "terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
      // The class name comes from the exception's type, demangled, before the rethrow below reads
      // its message.
      if (const std::type_info* type = abi::__cxa_current_exception_type()) report.ClassName = boost::core::demangle(type->name());
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& error) {
        report.Message = error.what();
      } catch (...) {
        report.Message = "an exception that is not a std::exception";
      }
    }
    TExceptionLogUtils::ExceptionHandler(report);
  }
  std::abort();
}

}  // namespace

void TExceptionLogUtils::Install() {
  std::set_terminate(OnTerminate);
  platform::InstallFatalSignalHandler(OnFatalSignal, cReportTimeLimit);
}

void TExceptionLogUtils::SetBugReportFile(const std::string& pPath) { ConfiguredReportFile() = pPath; }

std::string TExceptionLogUtils::BugReportFilePath() {
  const std::filesystem::path configured = ToPath(ConfiguredReportFile());
  // A relative name is placed in the program's folder: the default "bugreport.zer" becomes
  // "<common application data>/ZEL Software/<program>/bugreport.zer", with the platform's
  // preferred separators.
  return configured.is_absolute() ? FromPath(configured) : FromPath((ProgramFolder() / configured).make_preferred());
}

std::string TExceptionLogUtils::ApologyText() {
  return Tr("Please accept our apologies, an error appeared.\r\nPlease check if a newer version of the software is "
            "available.");
}

std::string TExceptionLogUtils::ExceptionText(const TExceptionReport& pReport) {
  std::string text = "Exception Class : " + pReport.ClassName + "\r\n" + "Exception Message : " + pReport.Message + "\r\n";
  const auto& frames = pReport.CallStack.Frames();
  std::size_t first = 0;
  while (first < frames.size() && IsHandlerFrame(boost::stacktrace::frame(frames[first]))) ++first;
  for (std::size_t index = first; index < frames.size(); ++index) {
    const boost::stacktrace::frame frame(frames[index]);
    // LocateCode gives the module and offset; without it the module shows "?" and the offset 0.
    const auto location = platform::LocateCode(frames[index]);
    const std::size_t line = frame.source_line();
    std::size_t firstLine = 0;
    if (location && location->symbol != nullptr) firstLine = boost::stacktrace::frame(location->symbol).source_line();
    const std::string module = location ? FromPath(ToPath(location->module).filename()) : std::string("?");
    // The unit is the source file's stem: "src/Foo.cpp" gives "Foo".
    const std::string unit = std::filesystem::path(frame.source_file()).stem().string();
    std::string function = frame.name();
    if (function.empty()) function = "?";
    text += fmt::format("{}  {} {} {} {} +{}\r\n", location ? location->offset : 0, line, module, unit, function,
                        line >= firstLine && firstLine != 0 ? line - firstLine : 0);
  }
  return text;
}

void TExceptionLogUtils::ExceptionHandler(const TExceptionReport& pReport) {
  TCommonMessageManager::WriteDebug("TExceptionLogUtils.ExceptionHandler: " + pReport.Message);
  TCommonMessageManager::WriteDebug("TExceptionLogUtils.ExceptionHandler: calling \"GetBugReport(true)\"");
  const std::string reportFile = BugReportFilePath();
  // System-log entries are written before the report file, so they are made even when the file
  // cannot be.
  if (ExecutableOlderThanAYear()) TDirectSystemLog::LogError(ApologyText(), eltError, 0, "", false);
  TDirectSystemLog::LogError(ExceptionText(pReport), eltError, 0, "", false);
  try {
    std::filesystem::create_directories(ToPath(reportFile).parent_path());
    platform::AppendToFile(reportFile, ReportBlock(pReport));
  } catch (const std::exception&) {
    // The system-log entry is made; a report file that cannot be written changes nothing.
  }
}

}  // namespace qelvar
