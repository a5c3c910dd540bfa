#pragma once

#include <unistd.h>

#include <utility>

#include "platform/Descriptor.h"

namespace qelvar::platform {

// Move-only owner of one file descriptor of the back end; closes it when destroyed or reset.
// Not thread-safe; one owner at a time.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int pFd) : fFd(pFd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& pOther) noexcept : fFd(pOther.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& pOther) noexcept {
    if (this != &pOther) Reset(pOther.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fFd; }
  bool Valid() const { return fFd >= 0; }
  int Release() { return std::exchange(fFd, -1); }
  // Closes the descriptor held so far and takes `pFd`. Linux releases a descriptor even when
  // close() reports EINTR, so close is never retried: a retry could close a descriptor that
  // another thread has opened meanwhile under the same number. Its errors are not reported;
  // data that must be safe is flushed (fsync) before.
  void Reset(int pFd = -1) {
    if (fFd >= 0) ::close(fFd);
    fFd = pFd;
  }

 private:
  int fFd = -1;
};

// The public owner of a descriptor, for handing one across the platform interface and back.
inline TDescriptor ToDescriptor(TUniqueFd pFd) { return TDescriptor(pFd.Release()); }
inline int Fd(const TDescriptor& pDescriptor) { return static_cast<int>(pDescriptor.Native()); }

}  // namespace qelvar::platform
