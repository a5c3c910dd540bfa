// The machine probes of the service, against the real machine where it can show what they
// measure: connections in CLOSE_WAIT on a loopback port of the test's own, and the processor
// figure from counters and a clock the test hands in.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/FakeClock.h"
#include "common/WaitUntil.h"
#include "platform/TcpClient.h"
#include "service/MachineProbes.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;

TEST(CpuBusy, EitherFigureAtItsLimitIsBusy) {
  const struct {
    int machine, daemon;
    bool busy;
  } cases[] = {{0, 0, false}, {79, 0, false}, {80, 0, true}, {100, 0, true}, {0, 1, true}, {79, 5, true}};
  for (const auto& c : cases) EXPECT_EQ(CpuBusy(c.machine, c.daemon, {80, 1}), c.busy) << c.machine << "/" << c.daemon;
  // A limit of 0 makes every figure busy; an unreachable one none.
  EXPECT_TRUE(CpuBusy(0, 0, {0, 101}));
  EXPECT_FALSE(CpuBusy(100, 100, {101, 101}));
}

// Counters of a machine with two processors whose idle time grows by pIdlePerRead at each
// reading of 1 s; each reading notes the clock's tick.
class TScriptedMachine final : public ICpuCounters {
 public:
  TScriptedMachine(platform::IClock& pClock, std::int64_t pIdlePerRead) : fClock(pClock), fIdlePerRead(pIdlePerRead) {}
  std::optional<platform::TProcessCpuSample> ReadProcess(std::string_view) override { return std::nullopt; }
  std::optional<platform::TProcessCpuSample> ReadProcessTree(platform::TProcessId) override { return std::nullopt; }
  std::optional<platform::TSystemTimes> ReadSystem() override {
    readAt.push_back(fClock.TickCount());
    fIdle += fIdlePerRead;
    fTime += 10'000'000;
    return platform::TSystemTimes{fIdle, fTime};
  }
  unsigned LogicalProcessors() override { return 2; }
  std::vector<std::uint64_t> readAt;

 private:
  platform::IClock& fClock;
  std::int64_t fIdlePerRead;
  std::int64_t fIdle = 0;
  std::int64_t fTime = 0;
};

TEST(MachineProbes, TheBusyCheckPausesOnItsClockFirstAndReadsTheCountersItWasGiven) {
  testing::FakeClock clock;
  const struct {
    std::int64_t idlePerRead;  // of 2 x 10'000'000 a reading
    bool busy;
  } cases[] = {{20'000'000, false}, {0, true}, {3'000'000, true}, {5'000'000, false}};  // 0 %, 100 %, 86 %, 76 %
  for (const auto& c : cases) {
    TScriptedMachine machine(clock, c.idlePerRead);
    TMachineProbes probes(clock, machine);
    const std::uint64_t before = clock.TickCount();
    EXPECT_EQ(probes.CpuBusyAfterPause(0, {80, 1}), c.busy) << c.idlePerRead;
    ASSERT_FALSE(machine.readAt.empty());
    EXPECT_GE(machine.readAt.front(), before + 50) << c.idlePerRead;
  }
  EXPECT_EQ(clock.Sleeps().front(), 50);
}

// A client that has sent its whole request and half-closed leaves the listener's end in
// CLOSE_WAIT until it is answered; one that is still sending does not count, nor does another port.
TEST(MachineProbes, ClientsWaitingOnAPortAreItsConnectionsInCloseWait) {
  platform::TTcpListener listener = platform::TTcpListener::ListenLoopback(0);
  platform::TTcpListener other = platform::TTcpListener::ListenLoopback(0);
  testing::FakeClock clock;
  TMachineProbes probes(clock);
  EXPECT_EQ(probes.ClientsWaitingOnPort(listener.Port()), 0);

  std::vector<platform::TTcpConnection> clients;
  for (const int port : {listener.Port(), listener.Port(), listener.Port(), other.Port()})
    clients.push_back(platform::TTcpConnection::Connect("127.0.0.1", port, 5s));
  for (std::size_t i : {0u, 1u, 3u}) {
    clients[i].SendAll("CHECK\r\n", 5s);
    clients[i].ShutdownSend();
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return probes.ClientsWaitingOnPort(listener.Port()) == 2; }))
      << probes.ClientsWaitingOnPort(listener.Port());
  EXPECT_EQ(probes.ClientsWaitingOnPort(other.Port()), 1);
  EXPECT_EQ(probes.ClientsWaitingOnPort(platform::FindFreeLoopbackPort()), 0);
}

}  // namespace
}  // namespace qelvar
