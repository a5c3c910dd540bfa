#pragma once

#include <cstdint>
#include <string>

#include "platform/SystemLog.h"

namespace qelvar {

// Types of system-log entries, with the values administrators know from the event viewer.
// On Linux they become syslog severities: error LOG_ERR, warning LOG_WARNING, information
// LOG_INFO, success audit LOG_NOTICE, failure audit LOG_WARNING.
enum TEventLogEntryType : std::uint16_t {
  eltError = 1,
  eltWarning = 2,
  eltInformation = 4,
  eltAuditSuccess = 8,
  eltAuditFailure = 16,
};

// A writer of entries to the system log under one event source. On Windows an entry is one
// event-log entry of the source. On Linux it is one syslog datagram to the socket of
// platform::SystemLogSocketPath() (facility daemon, the source as identifier, the event
// identifier at the start of the text as "[EventID=n] "); the socket is connected when the
// source is opened and stays connected for the writer's life. Registering sources, logs and
// message files is a matter of the Windows registry (the keys under
// "SYSTEM\CurrentControlSet\Services\Eventlog\" of the local machine, through
// platform::Registry); on Linux those steps succeed without doing anything.
//
// Failures never reach the caller: a socket that cannot be connected is reported as the debug
// message "Could not register Event source for Windows Eventlog: <reason>", an entry that
// cannot be sent as "Could not Create Event" (and WriteEntry returns false). An entry never
// waits for a system log that does not keep up.
//
// Not thread-safe: each owner guards its writer with its own lock.
class TZELEventLog {
 public:
  static constexpr const char* cDefaultLogName = "Application";

  // Opens the source `pSource`, or the application name (TApplication::Name) when it is empty.
  // Throws EZelEventLogException when neither gives a name.
  explicit TZELEventLog(const std::string& pLogName, const std::string& pSource = {});
  ~TZELEventLog();
  TZELEventLog(const TZELEventLog&) = delete;
  TZELEventLog& operator=(const TZELEventLog&) = delete;

  // Creates the log's registration. Throws EZelEventLogException with
  // "Zel.WindowsEventLog: TEventLog.CreateEventLog: Source has to be set" for an empty source.
  static void CreateEventLog(const std::string& pLogName, const std::string& pSource);
  // Whether the log is registered (its key exists); Linux keeps no registration, so never.
  static bool Exists(const std::string& pLogName);

  const std::string& LogName() const { return fLogName; }
  const std::string& EventSourceName() const { return fEventSourceName; }
  // Closes the current source and opens `Value` (the application title when empty).
  void SetEventSourceName(const std::string& Value);
  // Registers the source's message file unless it has one: the "EventMessageFile" value of the
  // source's key. Registry failures are debug messages. Nothing to do on Linux.
  void SetEventSourceMessageFile(const std::string& pSource);

  // Reports one entry. `pRawData` and `pCategory` reach the Windows event log; a syslog entry
  // has no place for them. When no source is open, the source is opened again under the
  // application title first.
  bool WriteEntry(const std::string& pMessage, std::uint16_t pEventType, const std::string& pRawData,
                  std::uint16_t pCategory, std::uint16_t pEventID);
  bool WriteInformation(const std::string& pMessage, const std::string& pRawData = {}, std::uint16_t pCategory = 0,
                        std::uint16_t pEventID = 0);
  bool WriteWarning(const std::string& pMessage, const std::string& pRawData = {}, std::uint16_t pCategory = 0,
                    std::uint16_t pEventID = 0);
  bool WriteError(const std::string& pMessage, const std::string& pRawData = {}, std::uint16_t pCategory = 0,
                  std::uint16_t pEventID = 0);

  // The datagram WriteEntry sends (without the time stamp's influence on anything else): the
  // "<PRI>Mmm dd hh:mm:ss Source[pid]: [EventID=n] text" line, text cut at a character boundary
  // so that the datagram stays within cMaxDatagram bytes. Exposed for the tests.
  static std::string FormatEntry(const std::string& pSource, const std::string& pMessage, std::uint16_t pEventType,
                                 std::uint16_t pEventID);
  // A syslog daemon takes datagrams of this size everywhere; longer texts are cut.
  static constexpr std::size_t cMaxDatagram = 65536;

 private:
  void OpenSource(const std::string& pName);
  bool Connect();

  std::string fLogName;
  std::string fEventSourceName;
  platform::TSystemLogSource fEventSource;
};

// Direct entries to the system log that bypass the message manager (settings files that
// cannot be read, crash reports, service installation). The name is kept for its callers: it
// writes to the system log of either system, the Windows event log there and syslog (the
// journal) on Linux, through TZELEventLog; TDirectSystemLog below names it for what it is. Safe for
// concurrent use by multiple threads: one process-wide lock guards the shared writer and every
// entry made through it.
class TWindowsEventLog {
 public:
  TWindowsEventLog() = delete;

  // Writes `pErrorText` (trimmed) as one entry of type `pEventType` with identifier `pEventID`
  // (taken modulo 65536) under `pEventSource`, or under the application name when that is
  // empty. With `pLogCallStack`, "\r\n\r\nCall Stack: ", a line break and up to 51 lines of the
  // caller's call stack follow the text. The shared writer is kept while the same source (compared without
  // regard to case) is asked for and replaced when another one is. Returns whether the entry
  // was sent; failures are debug messages, never errors.
  static bool LogError(const std::string& pErrorText, std::uint16_t pEventType = eltError, std::uint32_t pEventID = 0,
                       const std::string& pEventSource = {}, bool pLogCallStack = false);

  // Registers a source at installation time (the application title when `pEventSourceName` is
  // empty) and writes a debug message that it was registered.
  static void InstallRegisterEventLog(const std::string& pEventSourceName);
};

// The direct writer of the system log on either system.
using TDirectSystemLog = TWindowsEventLog;

}  // namespace qelvar
