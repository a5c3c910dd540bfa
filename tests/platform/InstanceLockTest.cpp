#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "platform/Environment.h"
#include "platform/ThisProcess.h"

namespace qelvar {
namespace {

using platform::TInstanceLock;

TEST(InstanceLock, TheProbeSeesAHolderWithoutTakingTheLock) {
  testing::TempDir folder;
  platform::SetEnvironmentVariable("QELVAR_INSTANCE_LOCK", (folder.Path() / "instance.lock").string());
  EXPECT_EQ(TInstanceLock::Probe().state, TInstanceLock::lpFree);
  {
    const TInstanceLock lock = TInstanceLock::TryAcquire();
    ASSERT_EQ(lock.State(), TInstanceLock::ilsHeld);
    const TInstanceLock::TProbeResult probe = TInstanceLock::Probe();
    EXPECT_EQ(probe.state, TInstanceLock::lpHeld);
    EXPECT_EQ(probe.holder, platform::CurrentProcessId());
  }
  // Had the probe taken the lock, a service starting now could not.
  EXPECT_EQ(TInstanceLock::Probe().state, TInstanceLock::lpFree);
  EXPECT_EQ(TInstanceLock::TryAcquire().State(), TInstanceLock::ilsHeld);
  platform::SetEnvironmentVariable("QELVAR_INSTANCE_LOCK", "");
}

}  // namespace
}  // namespace qelvar
