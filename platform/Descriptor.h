#pragma once

#include <cstdint>

namespace qelvar::platform {

// Move-only owner of one operating-system descriptor (a process handle, a pipe end, a socket,
// an open file). Closes it when destroyed or reset. Not thread-safe; one owner at a time.
class TDescriptor {
 public:
  // How the system closes the descriptor: Windows closes sockets and event-log sources with
  // calls of their own; elsewhere every kind is closed alike.
  enum TKind { dkHandle, dkSocket, dkEventSource };

  TDescriptor() = default;
  explicit TDescriptor(std::intptr_t pNative, TKind pKind = dkHandle) : fNative(pNative), fKind(pKind) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& pOther) noexcept : fKind(pOther.fKind) { fNative = pOther.Release(); }
  TDescriptor& operator=(TDescriptor&& pOther) noexcept;
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  bool Valid() const { return fNative >= 0; }
  std::intptr_t Native() const { return fNative; }
  TKind Kind() const { return fKind; }
  std::intptr_t Release() {
    std::intptr_t native = fNative;
    fNative = -1;
    return native;
  }
  void Reset();

 private:
  std::intptr_t fNative = -1;
  TKind fKind = dkHandle;
};

}  // namespace qelvar::platform
