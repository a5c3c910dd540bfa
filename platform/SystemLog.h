#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Descriptor.h"

namespace qelvar::platform {

// The system log's socket on systems that log through one: $QELVAR_SYSLOG_SOCKET when set and
// not empty, else "/dev/log". On Windows the event log needs none; there a path in
// QELVAR_SYSLOG_SOCKET sends the entries' lines to the TDatagramReceiver of that path instead of
// the event log, which tests cannot read back.
std::string SystemLogSocketPath();

// One entry for the system log. The Windows event log takes the fields; a syslog socket takes
// `line`, the whole datagram the caller made of them.
struct TSystemLogEntry {
  std::uint16_t type = 4;  // the event log's entry type: 1 error, 2 warning, 4 information, 8/16 audits
  std::uint16_t category = 0;
  std::uint16_t eventId = 0;
  std::string_view text;  // valid UTF-8
  std::string_view rawData;
  std::string_view line;
};

// Move-only connection of one event source to the system log: a datagram socket of the system
// log on Linux (journald and rsyslog both read "/dev/log"), a registered event source of the
// event log on Windows. One object may be used by one thread at a time; the writers that own
// one guard it with their own lock. Closed when destroyed.
class TSystemLogSource {
 public:
  TSystemLogSource() = default;
  TSystemLogSource(TSystemLogSource&& pOther) noexcept = default;
  TSystemLogSource& operator=(TSystemLogSource&& pOther) noexcept = default;

  // Opens the source `pSource` (on Linux: connects to the socket of SystemLogSocketPath(); the
  // source is part of each line). On failure the object stays closed and `pError` holds the
  // system's text for the reason (for example "No such file or directory").
  static TSystemLogSource Open(const std::string& pSource, std::string& pError);

  bool IsOpen() const { return fDescriptor.Valid(); }
  void Close() { fDescriptor.Reset(); }

  enum class TSendOutcome {
    soSent,
    soFull,          // the reader is not keeping up; the entry was dropped, nothing waited
    soDisconnected,  // the reader went away (a restarted log daemon): open again
    soFailed,        // any other refusal (an entry too large, ...)
  };
  // Writes one entry without ever blocking. `pError` receives the system's text on failure.
  TSendOutcome Send(const TSystemLogEntry& pEntry, std::string& pError);

 private:
  explicit TSystemLogSource(TDescriptor pDescriptor) : fDescriptor(std::move(pDescriptor)) {}
  TDescriptor fDescriptor;
  // Windows with QELVAR_SYSLOG_SOCKET: the file that named the receiver's mailslot, and the name
  // it gave. Another name there, or none, means that this receiver has gone.
  std::string fReceiverFile;
  std::string fReceiverName;
};

// A datagram socket bound to a path of its own, for reading what writers send to it (tests use
// it in place of "/dev/log"; on Windows a mailslot of its own, whose name a file at the path
// tells the writers). Removes its path when destroyed.
class TDatagramReceiver {
 public:
  // Binds at `pPath` (an old file of that name is replaced); throws std::system_error on failure.
  explicit TDatagramReceiver(std::string pPath);
  ~TDatagramReceiver();
  TDatagramReceiver(const TDatagramReceiver&) = delete;
  TDatagramReceiver& operator=(const TDatagramReceiver&) = delete;

  // The next datagram, or std::nullopt when none arrives within `pTimeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds pTimeout);
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
  TDescriptor fDescriptor;
};

}  // namespace qelvar::platform
