#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "platform/ThisProcess.h"

namespace qelvar {
namespace {

using platform::TInstanceLock;

TEST(InstanceLock, TheProbeSeesAHolderWithoutTakingTheLock) {
  testing::TempDir folder;
  // A file on Linux; on Windows the name of a mutex, made of the same text.
  const std::string name = (folder.Path() / "instance.lock").string();
  EXPECT_EQ(TInstanceLock::Probe(name).state, TInstanceLock::lpFree);
  {
    const TInstanceLock lock = TInstanceLock::TryAcquire(name);
    ASSERT_EQ(lock.State(), TInstanceLock::ilsHeld);
    const TInstanceLock::TProbeResult probe = TInstanceLock::Probe(name);
    EXPECT_EQ(probe.state, TInstanceLock::lpHeld);
    EXPECT_EQ(probe.holder, platform::CurrentProcessId());
  }
  // Had the probe taken the lock, a service starting now could not.
  EXPECT_EQ(TInstanceLock::Probe(name).state, TInstanceLock::lpFree);
  EXPECT_EQ(TInstanceLock::TryAcquire(name).State(), TInstanceLock::ilsHeld);
}

}  // namespace
}  // namespace qelvar
