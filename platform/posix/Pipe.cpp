#include "platform/Pipe.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

// SIGPIPE is blocked in the writing thread while it writes, and one it caused is taken back before
// it is unblocked: the process's own handling of SIGPIPE (a test program has none) stays as it is.
class TNoSigpipe {
 public:
  TNoSigpipe() {
    sigemptyset(&fPipe);
    sigaddset(&fPipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &fPipe, &fOld);
  }
  void Broke() { fBroke = true; }
  ~TNoSigpipe() {
    if (fBroke && !fWasPending) {
      const timespec none{0, 0};
      while (sigtimedwait(&fPipe, nullptr, &none) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &fOld, nullptr);
  }

 private:
  sigset_t fPipe{};
  sigset_t fOld{};
  bool fWasPending = false;
  bool fBroke = false;
};

}  // namespace

int WriteToPipe(const TDescriptor& pPipe, std::string_view pBytes) {
  TNoSigpipe guard;
  while (!pBytes.empty()) {
    const ssize_t written = ::write(Fd(pPipe), pBytes.data(), pBytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (error == EPIPE) guard.Broke();
      return error;
    }
    pBytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

long ReadFromPipe(const TDescriptor& pPipe, char* pBuffer, std::size_t pSize) {
  for (;;) {
    const ssize_t got = ::read(Fd(pPipe), pBuffer, pSize);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

}  // namespace qelvar::platform
