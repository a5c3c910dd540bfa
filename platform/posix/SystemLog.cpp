#include "platform/SystemLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qelvar::platform {
namespace {

std::string ErrorText(int code) { return std::system_category().message(code); }

// Fills a socket address for `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address, int& error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = path.empty() ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string SystemLogSocketPath() {
  const char* configured = std::getenv("QELVAR_SYSLOG_SOCKET");
  return configured != nullptr && *configured != '\0' ? std::string(configured) : std::string("/dev/log");
}

TSystemLogSocket::~TSystemLogSocket() { Close(); }

TSystemLogSocket::TSystemLogSocket(TSystemLogSocket&& pOther) noexcept : fDescriptor(pOther.fDescriptor) {
  pOther.fDescriptor = -1;
}

TSystemLogSocket& TSystemLogSocket::operator=(TSystemLogSocket&& pOther) noexcept {
  if (this != &pOther) {
    Close();
    fDescriptor = pOther.fDescriptor;
    pOther.fDescriptor = -1;
  }
  return *this;
}

void TSystemLogSocket::Close() {
  if (fDescriptor >= 0) ::close(fDescriptor);
  fDescriptor = -1;
}

TSystemLogSocket TSystemLogSocket::Connect(const std::string& pPath, std::string& pError) {
  sockaddr_un address{};
  int error = 0;
  if (!MakeAddress(pPath, address, error)) {
    pError = ErrorText(error);
    return {};
  }
  int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    pError = ErrorText(errno);
    return {};
  }
  TSystemLogSocket result(descriptor);
  int connected;
  do {
    connected = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    pError = ErrorText(errno);
    return {};
  }
  return result;
}

TSystemLogSocket::TSendOutcome TSystemLogSocket::Send(std::string_view pDatagram, std::string& pError) {
  if (fDescriptor < 0) {
    pError = ErrorText(ENOTCONN);
    return TSendOutcome::soDisconnected;
  }
  ssize_t sent;
  do {
    // Never wait for a log reader that does not keep up: the service has work to do.
    sent = ::send(fDescriptor, pDatagram.data(), pDatagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return TSendOutcome::soSent;
  const int error = errno;
  pError = ErrorText(error);
  switch (error) {
    case EAGAIN:
    case ENOBUFS:
      return TSendOutcome::soFull;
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
  if (!MakeAddress(fPath, address, error)) throw std::system_error(error, std::system_category(), fPath);
  ::unlink(fPath.c_str());
  fDescriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fDescriptor < 0) throw std::system_error(errno, std::system_category(), "socket");
  if (::bind(fDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = errno;
    ::close(fDescriptor);
    throw std::system_error(error, std::system_category(), "bind " + fPath);
  }
}

TDatagramReceiver::~TDatagramReceiver() {
  ::close(fDescriptor);
  ::unlink(fPath.c_str());
}

std::optional<std::string> TDatagramReceiver::Receive(std::chrono::milliseconds pTimeout) {
  pollfd waiting{fDescriptor, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(pTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // Ask for the size first so that a datagram of any length arrives whole.
  ssize_t size = ::recv(fDescriptor, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return std::nullopt;
  std::string datagram(static_cast<size_t>(size), '\0');
  ssize_t received = ::recv(fDescriptor, datagram.data(), datagram.size(), 0);
  if (received < 0) return std::nullopt;
  datagram.resize(static_cast<size_t>(received));
  return datagram;
}

}  // namespace qelvar::platform
