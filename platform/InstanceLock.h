#pragma once

#include <string>

#include "platform/Descriptor.h"
#include "platform/Process.h"

namespace qelvar::platform {

// The lock that keeps the service to one instance per machine. Each instance ends every daemon
// of the machine before it starts its own, so two of them, whatever their application-data
// folders, would end each other's daemon without end.
//
// Held from a successful TryAcquire until the object is destroyed, or until the process ends,
// however it ends: a killed service leaves nothing behind, and the next start takes over. The
// programs the service starts do not inherit it.
//
// The lock's name pName is the caller's. Linux: flock on the file of that path, created with
// mode 0600, so that no other account can open it and hold it; the holder writes its process ID
// into it. The holder also puts an open-file-description record lock (F_OFD_SETLK) on the whole
// file, which Probe can see with F_OFD_GETLK without taking anything; flock itself cannot be
// asked so. Windows: the global named mutex "Global\<pName>" (a backslash in pName becomes "/":
// it would name a namespace of its own), and a named shared memory beside it that holds the
// holder's process ID. Probe asks whether the mutex exists: only a holder keeps it open for
// longer than a failed try.
class TInstanceLock {
 public:
  enum TState {
    ilsHeld,           // this process holds the lock
    ilsHeldElsewhere,  // another process holds it
    ilsFailed,         // the lock could not be opened or asked
  };

  // Tries once, without waiting. Never throws for the lock's own failures: they are the
  // result's state and reason. Any thread.
  static TInstanceLock TryAcquire(const std::string& pName);

  // Whether a service holds the lock now, without taking it even for a moment (a service that
  // starts meanwhile must not find it taken): for a reader of the service's state, to tell a
  // running service from a state file that a killed one left. lpHeld with the holder's process
  // ID when it can be read (a hold of this very process counts too), lpFree when nobody holds
  // it, lpUnknown with the reason when it cannot be told (on Linux an account that may not open
  // the lock's file, of mode 0600). Any thread; never throws.
  enum TProbe { lpFree, lpHeld, lpUnknown };
  struct TProbeResult {
    TProbe state = lpUnknown;
    TProcessId holder = cNoProcess;  // with lpHeld, when it can be read
    std::string reason;              // with lpUnknown
  };
  static TProbeResult Probe(const std::string& pName);

  TInstanceLock(TInstanceLock&&) noexcept = default;
  TInstanceLock& operator=(TInstanceLock&&) noexcept = default;
  ~TInstanceLock();

  TState State() const { return fState; }
  // With ilsHeldElsewhere: the holder's process ID, cNoProcess when it cannot be read (the
  // holder belongs to an account whose record this one may not read).
  TProcessId Holder() const { return fHolder; }
  // The lock's file or name, for messages.
  const std::string& Name() const { return fName; }
  // With ilsFailed: the system's reason.
  const std::string& Reason() const { return fReason; }

 private:
  TInstanceLock() = default;

  TState fState = ilsFailed;
  TProcessId fHolder = cNoProcess;
  std::string fName;
  std::string fReason;
  TDescriptor fLock;    // the locked file, or the owned mutex
  TDescriptor fRecord;  // Windows: the shared memory with the holder's process ID
};

}  // namespace qelvar::platform
