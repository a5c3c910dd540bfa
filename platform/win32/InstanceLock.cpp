#include "platform/InstanceLock.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <chrono>
#include <string>
#include <thread>

namespace qelvar::platform {
namespace {

// "Global\": one instance per machine, whichever session started it.
std::wstring LockName(const std::string& pName) {
  // A backslash would name a namespace of its own; a path given for Linux becomes one name.
  std::wstring name = Wide(pName);
  for (wchar_t& c : name)
    if (c == L'\\') c = L'/';
  return L"Global\\" + name;
}

std::wstring RecordName(const std::wstring& pLockName) { return pLockName + L".Holder"; }

TDescriptor AsDescriptor(HANDLE pHandle) { return TDescriptor(reinterpret_cast<std::intptr_t>(pHandle)); }
HANDLE AsHandle(const TDescriptor& pDescriptor) { return reinterpret_cast<HANDLE>(pDescriptor.Native()); }

// Writes this process's ID into a new shared memory of that name; an invalid descriptor when
// it cannot (an account without the right to create global objects): the lock holds without it.
TDescriptor WriteRecord(const std::wstring& pName) {
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), pName.c_str());
  if (mapping == nullptr) return {};
  if (void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
    *static_cast<volatile DWORD*>(view) = ::GetCurrentProcessId();
    ::UnmapViewOfFile(view);
  }
  return AsDescriptor(mapping);
}

TProcessId ReadRecord(const std::wstring& pName) {
  const TUniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, pName.c_str()));
  if (!mapping.Valid()) return cNoProcess;
  TProcessId pid = cNoProcess;
  if (const void* view = ::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
    const DWORD value = *static_cast<const volatile DWORD*>(view);
    if (value != 0) pid = value;
    ::UnmapViewOfFile(view);
  }
  return pid;
}

}  // namespace

TInstanceLock::~TInstanceLock() {
  // A mutex stays its owning thread's until that thread releases it or ends.
  if (fState == ilsHeld && fLock.Valid()) ::ReleaseMutex(AsHandle(fLock));
}

TInstanceLock TInstanceLock::TryAcquire(const std::string& pName) {
  TInstanceLock lock;
  const std::wstring name = LockName(pName);
  lock.fName = Utf8(name);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    lock.fReason = Win32Text(::GetLastError());
    return lock;
  }
  TDescriptor owned = AsDescriptor(mutex);
  switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the last holder ended without letting go: it was killed
      lock.fState = ilsHeld;
      lock.fLock = std::move(owned);
      lock.fRecord = WriteRecord(RecordName(name));
      return lock;
    case WAIT_TIMEOUT:
      lock.fState = ilsHeldElsewhere;
      // The holder writes its ID right after it has the lock: a moment's wait covers that gap.
      for (int attempt = 0; attempt < 20 && lock.fHolder == cNoProcess; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.fHolder = ReadRecord(RecordName(name));
      }
      return lock;
    default:
      lock.fReason = Win32Text(::GetLastError());
      return lock;
  }
}

TInstanceLock::TProbeResult TInstanceLock::Probe(const std::string& pName) {
  TProbeResult result;
  const std::wstring name = LockName(pName);
  const TUniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  if (!mutex.Valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      result.state = lpFree;
      return result;
    }
    // The mutex is there, but this account may not open it: a service of another account holds it.
    if (error != ERROR_ACCESS_DENIED) {
      result.reason = Win32Text(error);
      return result;
    }
  }
  result.state = lpHeld;
  result.holder = ReadRecord(RecordName(name));
  return result;
}

}  // namespace qelvar::platform
