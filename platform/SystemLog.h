#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Descriptor.h"

namespace qelvar::platform {

// The system log's socket: $QELVAR_SYSLOG_SOCKET when set and not empty, else "/dev/log".
std::string SystemLogSocketPath();

// Move-only connection to a datagram socket of the system log (journald and rsyslog both read
// "/dev/log"). One object may be used by one thread at a time; the writers that own one guard
// it with their own lock. Closed when destroyed.
class TSystemLogSocket {
 public:
  TSystemLogSocket() = default;
  TSystemLogSocket(TSystemLogSocket&& pOther) noexcept = default;
  TSystemLogSocket& operator=(TSystemLogSocket&& pOther) noexcept = default;

  // Connects to the datagram socket at `pPath`. On failure the object stays closed and
  // `pError` holds the system's text for the reason (for example "No such file or directory").
  static TSystemLogSocket Connect(const std::string& pPath, std::string& pError);

  bool IsOpen() const { return fDescriptor.Valid(); }
  void Close() { fDescriptor.Reset(); }

  enum class TSendOutcome {
    soSent,
    soFull,          // the reader is not keeping up; the datagram was dropped, nothing waited
    soDisconnected,  // the reader went away (a restarted log daemon): connect again
    soFailed,        // any other refusal (a datagram too large, ...)
  };
  // Sends one datagram without ever blocking. `pError` receives the system's text on failure.
  TSendOutcome Send(std::string_view pDatagram, std::string& pError);

 private:
  explicit TSystemLogSocket(TDescriptor pDescriptor) : fDescriptor(std::move(pDescriptor)) {}
  TDescriptor fDescriptor;
};

// A datagram socket bound to a path of its own, for reading what writers send to it (tests use
// it in place of "/dev/log"). Removes its path when destroyed.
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
