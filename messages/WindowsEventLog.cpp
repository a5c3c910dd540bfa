#include "messages/WindowsEventLog.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/Application.h"
#include "messages/CallStack.h"
#include "messages/Exception.h"
#include "messages/MessageManager.h"
#include "support/TextEncoding.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "support/DateTime.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

constexpr int cFacilityDaemon = 3;
constexpr std::size_t cMaxCallStackLines = 51;

// A writer reports its own failures through the message manager, and the system-log handler
// is one of the manager's handlers: when that report fails too, the second failure must not be
// reported again, or a missing socket would recurse without end.
thread_local int tReportingFailure = 0;

void ReportFailure(const std::string& text) {
  if (tReportingFailure > 0) return;
  ++tReportingFailure;
  try {
    TCommonMessageManager::WriteDebug(text);
  } catch (...) {
    // A failing log file must not turn a lost system-log entry into an error of the caller.
  }
  --tReportingFailure;
}

int Severity(std::uint16_t type) {
  switch (type) {
    case eltError: return 3;          // LOG_ERR
    case eltWarning: return 4;        // LOG_WARNING
    case eltAuditSuccess: return 5;   // LOG_NOTICE
    case eltAuditFailure: return 4;   // LOG_WARNING
    default: return 6;                // LOG_INFO
  }
}

// The identifier ends at the first blank, ':' or '[' in the syslog line; keep it one word.
std::string Identifier(const std::string& source) {
  std::string identifier = source.empty() ? std::string("-") : source;
  for (char& c : identifier)
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == '[' || c == ']') c = '_';
  return identifier;
}

std::string SyslogTime() {
  using namespace std::chrono;
  static constexpr const char* cMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TLocalTime local = ToLocalTime(platform::Clock().Now());
  return fmt::format("{} {:2} {}", cMonths[local.Month - 1], local.Day, local.Time());
}

// The longest prefix of `text` of at most `limit` bytes that does not split a character.
std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Where the event log service finds its logs and their sources (Windows).
constexpr auto cMachine = platform::TRegistryRoot::rrLocalMachine;
constexpr auto cView = platform::TRegistryView::rv64;
std::string LogKey(const std::string& pLogName) { return "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\" + pLogName; }

// The file whose message texts the event viewer shows with the entries: the framework's generic
// one ("%1" as the whole text) when a framework folder has it, else the System source's, else
// this executable.
[[maybe_unused]] std::string MessageFile() {  // used on Windows only
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path frameworks = ToPath(platform::WindowsFolder()) / "Microsoft.NET" / "Framework";
  for (fs::directory_iterator entry(frameworks, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path candidate = entry->path() / "EventLogMessages.dll";
    if (entry->is_directory(error) && fs::exists(candidate, error)) return FromPath(candidate);
  }
  const auto system =
      platform::Registry().ReadString(cMachine, cView, LogKey("System") + "\\System", "EventMessageFile");
  if (system && !system->empty()) return *system;
  return platform::ModuleFileName();
}

}  // namespace

// ---- TZELEventLog ----

TZELEventLog::TZELEventLog(const std::string& pLogName, const std::string& pSource) : fLogName(pLogName) {
  const std::string source = pSource.empty() ? TApplication::Name() : pSource;
  if (!Exists(pLogName)) CreateEventLog(pLogName, source);
  OpenSource(source);
}

TZELEventLog::~TZELEventLog() = default;

void TZELEventLog::CreateEventLog(const std::string& pLogName, const std::string& pSource) {
  if (pSource.empty()) throw EZelEventLogException("Zel.WindowsEventLog: TEventLog.CreateEventLog: Source has to be set");
  if constexpr (platform::cWindows) {
    auto& registry = platform::Registry();
    const std::string key = LogKey(pLogName);
    if (registry.KeyExists(cMachine, cView, key)) return;
    try {
      registry.CreateKey(cMachine, cView, key);
      registry.WriteString(cMachine, cView, key, "Sources", pSource);
    } catch (const platform::ERegistryError& error) {
      TCommonMessageManager::WriteDebug("TEventLog.CreateEventLog: " + std::string(error.what()));
    }
  }
}

bool TZELEventLog::Exists(const std::string& pLogName) {
  if constexpr (platform::cWindows) return platform::Registry().KeyExists(cMachine, cView, LogKey(pLogName));
  return false;
}

void TZELEventLog::SetEventSourceMessageFile(const std::string& pSource) {
  if constexpr (platform::cWindows) {
    try {
      auto& registry = platform::Registry();
      const std::string key = LogKey(fLogName) + "\\" + pSource;
      if (registry.ReadString(cMachine, cView, key, "EventMessageFile")) return;
      registry.CreateKey(cMachine, cView, key);
      registry.WriteString(cMachine, cView, key, "EventMessageFile", MessageFile());
    } catch (const std::exception& error) {
      TCommonMessageManager::WriteDebug("TEventLog.SetEventSourceMessageFile: %s", TParams{error.what()}, error);
    }
  }
}

void TZELEventLog::OpenSource(const std::string& pName) {
  fEventSourceName = pName.empty() ? TApplication::Title() : pName;
  SetEventSourceMessageFile(fEventSourceName);
  fEventSource.Close();
  Connect();
}

bool TZELEventLog::Connect() {
  std::string error;
  fEventSource = platform::TSystemLogSource::Open(fEventSourceName, error);
  if (!fEventSource.IsOpen()) ReportFailure("Could not register Event source for Windows Eventlog: " + error);
  return fEventSource.IsOpen();
}

void TZELEventLog::SetEventSourceName(const std::string& Value) {
  try {
    fEventSource.Close();
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteDebug("TEventLog.SetEventSourceName: %s", TParams{error.what()}, error);
  }
  try {
    OpenSource(Value);
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteDebug("TEventLog.SetEventSourceName: %s", TParams{error.what()}, error);
  }
}

std::string TZELEventLog::FormatEntry(const std::string& pSource, const std::string& pMessage,
                                      std::uint16_t pEventType, std::uint16_t pEventID) {
  std::string head = fmt::format("<{}>{} {}[{}]: [EventID={}] ", cFacilityDaemon * 8 + Severity(pEventType),
                                 SyslogTime(), Identifier(pSource), platform::CurrentProcessId(), pEventID);
  const std::string text = EscapeControlCharacters(ToValidUtf8(pMessage), true);
  head.append(CutAtCharacter(text, cMaxDatagram > head.size() ? cMaxDatagram - head.size() : 0));
  return head;
}

bool TZELEventLog::WriteEntry(const std::string& pMessage, std::uint16_t pEventType, const std::string& pRawData,
                              std::uint16_t pCategory, std::uint16_t pEventID) {
  if (!fEventSource.IsOpen()) {
    OpenSource({});
    if (!fEventSource.IsOpen()) return false;
  }
  const std::string text = ToValidUtf8(pMessage);
  const std::string line = FormatEntry(fEventSourceName, text, pEventType, pEventID);
  const platform::TSystemLogEntry entry{pEventType, pCategory, pEventID, text, pRawData, line};
  std::string error;
  auto outcome = fEventSource.Send(entry, error);
  // A restarted log daemon leaves the old connection dead; the source itself is unchanged,
  // so connect again under the same name and send once more.
  if (outcome == platform::TSystemLogSource::TSendOutcome::soDisconnected && Connect())
    outcome = fEventSource.Send(entry, error);
  if (outcome == platform::TSystemLogSource::TSendOutcome::soSent) return true;
  ReportFailure("Could not Create Event");
  return false;
}

bool TZELEventLog::WriteInformation(const std::string& pMessage, const std::string& pRawData, std::uint16_t pCategory,
                                    std::uint16_t pEventID) {
  return WriteEntry(pMessage, eltInformation, pRawData, pCategory, pEventID);
}
bool TZELEventLog::WriteWarning(const std::string& pMessage, const std::string& pRawData, std::uint16_t pCategory,
                                std::uint16_t pEventID) {
  return WriteEntry(pMessage, eltWarning, pRawData, pCategory, pEventID);
}
bool TZELEventLog::WriteError(const std::string& pMessage, const std::string& pRawData, std::uint16_t pCategory,
                              std::uint16_t pEventID) {
  return WriteEntry(pMessage, eltError, pRawData, pCategory, pEventID);
}

// ---- TWindowsEventLog ----

namespace {

// Never destroyed: the crash handler may still report while static objects are torn down.
struct TDirectPath {
  std::mutex lock;
  std::unique_ptr<TZELEventLog> writer;
};
TDirectPath& Direct() {
  static TDirectPath* direct = new TDirectPath();
  return *direct;
}

}  // namespace

bool TWindowsEventLog::LogError(const std::string& pErrorText, std::uint16_t pEventType, std::uint32_t pEventID,
                                const std::string& pEventSource, bool pLogCallStack) {
  const std::string source = pEventSource.empty() ? TApplication::Name() : pEventSource;
  std::string text = Trim(pErrorText);
  if (pLogCallStack) {
    const auto lines = TCallStack::Capture().CallerLines(cMaxCallStackLines);
    if (!lines.empty()) {
      // The first frame on a line of its own, like every other.
      text += "\r\n\r\nCall Stack: \r\n";
      for (const auto& line : lines) text += line + "\r\n";
    }
  }

  TDirectPath& direct = Direct();
  std::lock_guard lock(direct.lock);
  auto& writer = direct.writer;
  try {
    if (writer && !SameText(writer->EventSourceName(), source)) writer.reset();
    if (!writer) {
      writer = std::make_unique<TZELEventLog>(TZELEventLog::cDefaultLogName);
      writer->SetEventSourceName(source);
    }
  } catch (const std::exception& error) {
    // Only an empty application name gets here; the entry cannot be made without a source.
    ReportFailure(std::string("Could not register Event source for Windows Eventlog: ") + error.what());
    return false;
  }
  return writer->WriteEntry(text, pEventType, {}, 0, static_cast<std::uint16_t>(pEventID & 0xFFFFu));
}

void TWindowsEventLog::InstallRegisterEventLog(const std::string& pEventSourceName) {
  TZELEventLog writer(TZELEventLog::cDefaultLogName);
  writer.SetEventSourceName(pEventSourceName);
  TCommonMessageManager::WriteDebug("Event source for %s has been registered successfully during installation.",
                                    TParams{TApplication::Title()});
}

}  // namespace qelvar
