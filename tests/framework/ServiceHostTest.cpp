// The foreground host of a service: a tiny service with a timer shows when ticks come, what a
// watched process's end does, and how the kind of stop decides the exit status. The program's
// clock is replaced, so the timer is only due when the test moves the clock on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "HostChildren.h"
#include "common/FakeClock.h"
#include "common/WaitUntil.h"
#include "messages/MessageManager.h"
#include "platform/ServiceHost.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"
#include "system/Process.h"
#include "framework/Service.h"

namespace qelvar {
namespace {

using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kInterval = 5000ms;

class TinyService : public TZELService {
 public:
  TinyService() : TZELService("TinyService"), fTimer(kInterval, [this] { Tick(); }) { SetTimer(&fTimer); }

  // What the start does: its result is the start's; it may stop the service itself or throw.
  std::function<bool(TinyService&)> onStart = [](TinyService&) { return true; };
  std::function<void()> onTick;
  std::function<platform::TProcessHandle()> watched;

  std::atomic<int> starts{0}, stops{0}, ticks{0}, watchQuestions{0}, startHooks{0}, stopHooks{0};
  std::atomic<bool> overlapped{false};
  std::set<std::thread::id> tickThreads;  // written by ticks only, read after the host has ended

 protected:
  void ServiceStart(bool& pStarted) override {
    ++starts;
    pStarted = onStart(*this);
    if (pStarted) fTimer.SetEnabled(true);
  }
  void ServiceStop(bool&) override { ++stops; }
  platform::TProcessHandle WatchedProcess() override {
    ++watchQuestions;
    return watched ? watched() : platform::TProcessHandle();
  }
  void DoStartHook() override {
    ++startHooks;
    comInStartHook = platform::ThreadInMultithreadedApartment();
  }
  void DoStopHook() override {
    ++stopHooks;
    comInStopHook = platform::ThreadInMultithreadedApartment();
  }

 public:
  std::atomic<bool> comInStartHook{false}, comInStopHook{false};

 protected:

 private:
  void Tick() {
    if (fInside.exchange(true)) overlapped = true;
    tickThreads.insert(std::this_thread::get_id());
    if (onTick) onTick();
    ++ticks;
    fInside = false;
  }
  TServiceTimer fTimer;
  std::atomic<bool> fInside{false};
};

// Runs a service's host on a thread of its own; a host still running at the end is asked to stop.
class HostThread {
 public:
  explicit HostThread(TinyService& pService) : fThread([this, &pService] { fExitStatus = pService.Run(); }) {}
  ~HostThread() {
    if (fThread.joinable()) {
      platform::RequestServiceStop();
      fThread.join();
    }
  }
  int Join() {
    fThread.join();
    return fExitStatus;
  }

 private:
  std::atomic<int> fExitStatus{-1};
  std::thread fThread;
};

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ClearServiceStopRequest();
    TMessageManager::Clear();
  }
  void TearDown() override { platform::ClearServiceStopRequest(); }

  // The host has started the service and set its timer going.
  static bool Running(const TinyService& pService) { return pService.watchQuestions.load() > 0; }
  // Lets the host look at its clock more than once (it wakes at least once a second).
  static void LetTheHostLook() { std::this_thread::sleep_for(1500ms); }

  testing::FakeClock clock;
};

TEST_F(ServiceHost, TicksComeOneAtATimeAtTheIntervalWithoutCatchingUp) {
  TinyService service;
  service.onTick = [&] {
    if (service.ticks == 1) clock.Advance(3 * kInterval);  // the second tick takes three intervals
  };
  HostThread host(service);
  ASSERT_TRUE(WaitUntil([&] { return Running(service); }));

  clock.Advance(kInterval - 1ms);
  LetTheHostLook();
  EXPECT_EQ(service.ticks, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return service.ticks == 1; }));

  clock.Advance(kInterval);
  // The long tick is followed by one more at once, not by one for each interval it missed.
  ASSERT_TRUE(WaitUntil([&] { return service.ticks == 3; }));
  LetTheHostLook();
  EXPECT_EQ(service.ticks, 3);
  clock.Advance(kInterval);
  ASSERT_TRUE(WaitUntil([&] { return service.ticks == 4; }));

  platform::RequestServiceStop();
  EXPECT_EQ(host.Join(), 0);
  EXPECT_FALSE(service.overlapped);
  EXPECT_EQ(service.tickThreads.size(), 1u);
}

TEST_F(ServiceHost, TheEndOfTheWatchedProcessRunsATickAtOnce) {
  TProcess child(platform::ExecutablePath(), testing::kSleepingChild);
  child.SetUseShellExecute(false);
  ASSERT_TRUE(child.Start());
  TinyService service;
  service.watched = [&] { return platform::DuplicateProcessHandle(child.Handle()); };
  HostThread host(service);
  ASSERT_TRUE(WaitUntil([&] { return Running(service); }));

  child.Terminate();  // the clock stands still: only the process's end can bring a tick
  EXPECT_TRUE(WaitUntil([&] { return service.ticks == 1; }));
}

TEST_F(ServiceHost, AProcessThatHasEndedIsNotWatchedAgain) {
  TProcess child(platform::ExecutablePath(), testing::kEndingChild);
  child.SetUseShellExecute(false);
  ASSERT_TRUE(child.Start());
  ASSERT_EQ(platform::WaitForExit(child.Handle(), platform::cInfinite), platform::TWaitOutcome::woEnded);
  TinyService service;
  service.watched = [&] { return platform::DuplicateProcessHandle(child.Handle()); };
  HostThread host(service);
  ASSERT_TRUE(WaitUntil([&] { return Running(service); }));

  LetTheHostLook();
  // At most the one tick for the end found at the start; a host that kept watching the ended
  // process would tick without pause.
  EXPECT_LE(service.ticks, 1);
}

TEST_F(ServiceHost, AStopRequestRunsTheStopAndEndsTheRunWithStatusZero) {
  TinyService service;
  HostThread host(service);
  ASSERT_TRUE(WaitUntil([&] { return Running(service); }));
  platform::RequestServiceStop();
  EXPECT_EQ(host.Join(), 0);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.Status(), csStopped);
  EXPECT_EQ(service.startHooks, 1);
  EXPECT_EQ(service.stopHooks, 1);
}

// Windows: the service thread is in COM's multithreaded apartment from before the start to after
// the stop, and leaves it with the run. Other systems have no COM.
TEST_F(ServiceHost, TheServiceThreadHasComFromTheStartHookToTheStopHook) {
  if (!platform::cWindows) GTEST_SKIP() << "COM is Windows' own";
  TinyService service;
  service.onStart = [](TinyService&) {
    platform::RequestServiceStop();
    return true;
  };
  bool comBefore = true, comAfter = true;
  std::thread thread([&] {
    comBefore = platform::ThreadInMultithreadedApartment();
    service.Run();
    comAfter = platform::ThreadInMultithreadedApartment();
  });
  thread.join();
  EXPECT_FALSE(comBefore);
  EXPECT_TRUE(service.comInStartHook);
  EXPECT_TRUE(service.comInStopHook);
  EXPECT_FALSE(comAfter);
}

TEST_F(ServiceHost, AStopRequestedDuringTheStartRunsTheStopOnceTheStartIsOver) {
  TinyService service;
  service.onStart = [](TinyService&) {
    platform::RequestServiceStop();  // a SIGTERM while the start still runs
    return true;
  };
  HostThread host(service);
  EXPECT_EQ(host.Join(), 0);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.ticks, 0);
}

TEST_F(ServiceHost, AStopOfTheServicesOwnOrAFailedStartEndsTheRunWithStatusOne) {
  struct Case {
    const char* name;
    std::function<bool(TinyService&)> onStart;
    bool stopWhileRunning;
  };
  const Case cases[] = {
      {"stop asked for by the service", [](TinyService&) { return true; }, true},
      {"start failed", [](TinyService&) { return false; }, false},
      {"start failed and stopped the service", [](TinyService& s) { s.StopService(); return false; }, false},
      {"start threw", [](TinyService&) -> bool { throw std::runtime_error("broken"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ClearServiceStopRequest();
    TinyService service;
    service.onStart = c.onStart;
    HostThread host(service);
    if (c.stopWhileRunning) {
      ASSERT_TRUE(WaitUntil([&] { return Running(service); }));
      service.RequestStop(true);
    }
    EXPECT_EQ(host.Join(), 1);
    EXPECT_EQ(service.stops, 1);  // once, also when the start ran it itself
    EXPECT_EQ(service.Status(), csStopped);
  }
}

}  // namespace
}  // namespace qelvar
