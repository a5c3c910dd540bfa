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
// Linux: flock on the file "/run/qelvar.lock", or the file that $QELVAR_INSTANCE_LOCK names
// (for tests and for runs without root, which cannot write /run); created with mode 0600, so
// that no other account can open it and hold it; the holder writes its process ID into it.
// Windows: the global named mutex "Global\QelvarControl.Instance" (with "." and the variable's
// value appended when it is set), and a named shared memory beside it that holds the holder's
// process ID.
class TInstanceLock {
 public:
  enum TState {
    ilsHeld,           // this process holds the lock
    ilsHeldElsewhere,  // another process holds it
    ilsFailed,         // the lock could not be opened or asked
  };

  // Tries once, without waiting. Never throws for the lock's own failures: they are the
  // result's state and reason. Any thread.
  static TInstanceLock TryAcquire();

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
