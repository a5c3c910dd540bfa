#pragma once

#include <cstdint>

namespace qelvar::platform {

// Move-only owner of one operating-system descriptor (a process handle, a pipe end, a socket,
// an open file). Closes it when destroyed or reset. Not thread-safe; one owner at a time.
class TDescriptor {
 public:
  TDescriptor() = default;
  explicit TDescriptor(std::intptr_t pNative) : fNative(pNative) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& pOther) noexcept : fNative(pOther.Release()) {}
  TDescriptor& operator=(TDescriptor&& pOther) noexcept;
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  bool Valid() const { return fNative >= 0; }
  std::intptr_t Native() const { return fNative; }
  std::intptr_t Release() {
    std::intptr_t native = fNative;
    fNative = -1;
    return native;
  }
  void Reset();

 private:
  std::intptr_t fNative = -1;
};

}  // namespace qelvar::platform
