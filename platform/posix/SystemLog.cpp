/*
 * Talks to the local system log over Unix datagram sockets. TSystemLogSource connects to the log
 * socket, at /dev/log unless QELVAR_SYSLOG_SOCKET names another, and sends each entry's line as
 * one datagram without ever blocking, sorting failures into full, disconnected or failed.
 * TDatagramReceiver is the other end: it binds its own path, hands back one whole datagram per
 * Receive, and removes the path when destroyed. MakeAddress builds the socket address for both.
 */
#include "platform/SystemLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

// Fills a socket address for `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address, int& error) {
  // Empty gives ENOENT and a path with no room for its terminating zero gives ENAMETOOLONG, so
  // callers can turn the code into text or an exception.
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = path.empty() ? ENOENT : ENAMETOOLONG;
    return false;
  }
  // Copies the terminating zero as well.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string SystemLogSocketPath() {
  const char* configured = std::getenv("QELVAR_SYSLOG_SOCKET");
  // An empty variable counts as unset.
  return configured != nullptr && *configured != '\0' ? std::string(configured) : std::string("/dev/log");
}

// The source name is not used; a failure returns a default-constructed source with the reason in
// pError.
TSystemLogSource TSystemLogSource::Open(const std::string& /*pSource*/, std::string& pError) {
  sockaddr_un address{};
  int error = 0;
  if (!MakeAddress(SystemLogSocketPath(), address, error)) {
    pError = ErrnoText(error);
    return {};
  }
  TUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    pError = ErrnoText(errno);
    return {};
  }
  int connected;
  do {
    // Connecting the datagram socket fixes the destination, so Send can use plain send and learns
    // at once when the log socket has gone.
    connected = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    pError = ErrnoText(errno);
    return {};
  }
  return TSystemLogSource(ToDescriptor(std::move(socket)));
}

TSystemLogSource::TSendOutcome TSystemLogSource::Send(const TSystemLogEntry& pEntry, std::string& pError) {
  const std::string_view datagram = pEntry.line;
  if (!fDescriptor.Valid()) {
    pError = ErrnoText(ENOTCONN);
    return TSendOutcome::soDisconnected;
  }
  ssize_t sent;
  do {
    // Never wait for a log reader that does not keep up: the service has work to do.
    sent = ::send(Fd(fDescriptor), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A datagram goes whole or not at all, so any non-negative result means the line was sent.
  if (sent >= 0) return TSendOutcome::soSent;
  const int error = errno;
  pError = ErrnoText(error);
  switch (error) {
    // The log reader's queue is full: this line is lost, but the connection still works.
    case EAGAIN:
    case ENOBUFS:
      return TSendOutcome::soFull;
    // These mean the socket at the other end is gone or no longer accepts from this one.
    case ECONNREFUSED:
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE:
    case ENOENT:
      return TSendOutcome::soDisconnected;
    default:
      return TSendOutcome::soFailed;
  }
}

TDatagramReceiver::TDatagramReceiver(std::string pPath) : fPath(std::move(pPath)) {
  sockaddr_un address{};
  int error = 0;
  if (!MakeAddress(fPath, address, error)) throw PosixError<std::system_error>(fPath, error);
  ::unlink(fPath.c_str());
  TUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) throw PosixError<std::system_error>("socket", errno);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = errno;
    throw PosixError<std::system_error>("bind " + fPath, error);
  }
  fDescriptor = ToDescriptor(std::move(socket));
}

// Closes before unlinking so the path disappears only once nothing reads it.
TDatagramReceiver::~TDatagramReceiver() {
  fDescriptor.Reset();
  ::unlink(fPath.c_str());
}

std::optional<std::string> TDatagramReceiver::Receive(std::chrono::milliseconds pTimeout) {
  pollfd waiting{Fd(fDescriptor), POLLIN, 0};
  int ready;
  do {
    // A zero time-out checks once without waiting, a negative one waits without limit.
    ready = ::poll(&waiting, 1, static_cast<int>(pTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // Ask for the size first so that a datagram of any length arrives whole.
  ssize_t size = ::recv(Fd(fDescriptor), nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return std::nullopt;
  std::string datagram(static_cast<size_t>(size), '\0');
  ssize_t received = ::recv(Fd(fDescriptor), datagram.data(), datagram.size(), 0);
  if (received < 0) return std::nullopt;
  datagram.resize(static_cast<size_t>(received));
  return datagram;
}

}  // namespace qelvar::platform
