#include "platform/System.h"
#include "system/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Helper.h"
#include "common/FakeClock.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"

namespace qelvar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::HelperArguments;
using testing::HelperPath;
using testing::TempDir;

// Runs the helper, waiting and capturing standard output.
std::unique_ptr<TProcess> RunHelper(const std::string& pArguments) {
  auto process = std::make_unique<TProcess>(HelperPath(), pArguments);
  process->SetWait(true);
  process->SetRedirectStandardOutput(true);
  process->SetTimeLimit(20000);
  EXPECT_TRUE(process->Start());
  return process;
}

// A copy of the helper whose bare process name is `pName`.
std::string CopyHelper(const TempDir& pDir, const std::string& pName) {
  std::string path = pDir.File(pName);
  std::filesystem::copy_file(HelperPath(), path);
  return path;
}

TEST(Process, ArgumentTextReachesTheProgramAsDataNeverThroughAShell) {
  TempDir dir;
  const std::string marker = dir.File("marker");
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"--configpath=\"/tmp/with blank\" -x", {"--configpath=/tmp/with blank", "-x"}},
      {"\"\" end", {"", "end"}},
      {"; touch " + marker, {";", "touch", marker}},
      {"$(touch " + marker + ")", {"$(touch", marker + ")"}},
      {"`touch " + marker + "` | cat && touch " + marker, {"`touch", marker + "`", "|", "cat", "&&", "touch", marker}},
      {"'single quotes' $HOME", {"'single", "quotes'", "$HOME"}},
  };
  for (const auto& c : cases) {
    auto process = RunHelper(HelperArguments("args") + " " + c.text);
    std::vector<std::string> expected;
    for (const auto& argument : c.expected) expected.push_back("[" + argument + "]");
    EXPECT_THAT(process->StandardOutput(), ElementsAreArray(expected)) << c.text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, NewlineInsideAnArgumentStaysData) {
  TempDir dir;
  auto process = RunHelper(HelperArguments("args") + " \"x\ntouch " + dir.File("marker") + "\"");
  EXPECT_THAT(process->StandardOutput(), ElementsAre("[x", "touch " + dir.File("marker") + "]"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("marker")));
}

TEST(Process, DrainsBothStreamsTogetherSoAChildFloodingOneNeverBlocks) {
  auto process = std::make_unique<TProcess>(HelperPath(), HelperArguments("flood") + " 1000000");
  process->SetWait(true);
  process->SetRedirectStandardOutput(true);
  process->SetRedirectStandardError(true);
  process->SetTimeLimit(30000);
  ASSERT_TRUE(process->Start());
  EXPECT_EQ(process->GetExitCode(), 0u);
  EXPECT_EQ(process->StandardError().size(), 10000u);
  EXPECT_EQ(process->StandardOutput().size(), 10000u);
  EXPECT_EQ(process->StandardOutput().back(), std::string(99, 'o'));  // line breaks are gone
}

TEST(Process, WaitingStartStoresTheExitCodeAndLeavesTheProcessIdAlone) {
  struct Case {
    std::string arguments;
    std::uint32_t exitCode;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 64", 64}, {"nonsense-mode", 2}};
  for (const auto& c : cases) {
    TProcess process(HelperPath(), "--helper=" + c.arguments);
    process.SetWait(true);
    ASSERT_TRUE(process.Start());
    EXPECT_EQ(process.GetExitCode(), c.exitCode) << c.arguments;
    EXPECT_EQ(process.ProcessID(), 0u);
    EXPECT_FALSE(process.Handle().Valid());
  }
}

TEST(Process, StartWithoutWaitingReturnsAtOnceAndReportsTheEndLater) {
  TProcess process(HelperPath(), HelperArguments("sleep"));
  ASSERT_TRUE(process.Start());
  ASSERT_TRUE(process.Handle().Valid());
  EXPECT_EQ(process.ProcessID(), process.Handle().Pid());
  EXPECT_EQ(process.GetExitCode(), cStillActive);
  EXPECT_TRUE(TProcess::IsRunning(process.ProcessID()));

  EXPECT_EQ(TProcess::Terminate(process.ProcessID()), 0u);
  // "Still running" was not kept: the end is seen, as a signal and not as an exit code on Linux;
  // on Windows as the exit code the termination gave the process, the same number.
  EXPECT_EQ(process.GetExitCode(), 128u + 9u);
  EXPECT_EQ(process.Termination().kind, platform::cWindows ? platform::TExitKind::ekExited : platform::TExitKind::ekSignaled);
  EXPECT_FALSE(TProcess::IsRunning(process.ProcessID()));
}

TEST(Process, EndedChildIsCollectedAndNeverCountsAsRunning) {
  TProcess process(HelperPath(), HelperArguments("exit") + " 7");
  ASSERT_TRUE(process.Start());
  const TProcessId pid = process.ProcessID();
  ASSERT_EQ(WaitForTermination(process.Handle(), 10000, 5000), wrSignaled);
  EXPECT_FALSE(TProcess::IsRunning(pid));
  // No zombie left (Linux; Windows has none, and there "/proc" is a folder of the current drive).
  if constexpr (!platform::cWindows) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  EXPECT_EQ(process.GetExitCode(), 7u);  // collected through another handle, still known
}

TEST(Process, TwoHandlesAskingAtOnceBothLearnHowTheChildEnded) {
  // The service's stop ends a child through a handle of its own while the thread that started
  // it asks through the start's handle: whichever collects the child, the other must still
  // learn that it exited with its code, never "gone" (which reads as exit code 0).
  for (int round = 0; round < 100; ++round) {
    TProcess process(HelperPath(), HelperArguments("exit") + " 3");
    ASSERT_TRUE(process.Start()) << "round " << round << ": system error " << process.StartError();
    TProcessHandle other = TProcess::GetHandle(process.ProcessID());
    ASSERT_EQ(platform::WaitForExit(process.Handle(), 20000), platform::TWaitOutcome::woEnded);
    std::atomic<int> ready{0};
    platform::TExitStatus first, second;
    auto ask = [&ready](const TProcessHandle& pHandle, platform::TExitStatus& pStatus) {
      ++ready;
      while (ready < 2) {
      }
      pStatus = platform::QueryExitStatus(pHandle);
    };
    std::thread thread([&] { ask(other, second); });
    ask(process.Handle(), first);
    thread.join();
    for (const auto& status : {first, second}) {
      ASSERT_EQ(status.kind, platform::TExitKind::ekExited) << "round " << round;
      ASSERT_EQ(status.code, 3) << "round " << round;
    }
  }
}

TEST(Process, ChildGetsNullInputAndNoneOfTheCallersDescriptors) {
  auto input = RunHelper(HelperArguments("stdin"));
  EXPECT_THAT(input->StandardOutput(), ElementsAre("0"));
  // A Windows child inherits the handles it is given and no others; it has no list of its own
  // descriptors to look at.
  if (platform::cWindows) return;

  // Plain C streams are opened without close-on-exec: exactly what must not leak.
  TempDir dir;
  std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> files;
  for (int i = 0; i < 3; ++i) files.emplace_back(std::fopen(dir.File(std::to_string(i)).c_str(), "w"), &std::fclose);
  auto fds = RunHelper(HelperArguments("fds"));
  // 0, 1, 2 and the descriptor the listing itself holds open.
  EXPECT_LE(fds->StandardOutput().size(), 4u);
}

TEST(Process, WorkingFolderIsTheProgramsOwnUnlessOneIsGiven) {
  auto byDefault = RunHelper(HelperArguments("pwd"));
  EXPECT_THAT(byDefault->StandardOutput(),
              ElementsAre(std::filesystem::path(HelperPath()).parent_path().string()));
  TempDir dir;
  TProcess process(HelperPath(), HelperArguments("pwd"));
  process.SetWorkingDirectory(dir.Path().string());
  process.SetWait(true);
  process.SetRedirectStandardOutput(true);
  ASSERT_TRUE(process.Start());
  EXPECT_THAT(process.StandardOutput(), ElementsAre(std::filesystem::canonical(dir.Path()).string()));
}

TEST(Process, ProgramIsFoundAsAFileOrByBareNameOnTheSearchPath) {
  // A program of the system's own that ends at once with 0.
  const std::string onPath = platform::cWindows ? "hostname" : "true";
  TProcess bare(onPath, "");
  bare.SetWait(true);
  EXPECT_TRUE(bare.Start());
  EXPECT_EQ(bare.GetExitCode(), 0u);

  for (std::string missing : {std::string("/nonexistent/spamd"), std::string("no-such-program-qelvar"), "\"" + onPath + "\""}) {
    TProcess process(missing, "");
    EXPECT_THROW(process.Start(), EFileNotFoundException) << missing;
  }
  EXPECT_THROW(TProcess("", ""), EArgumentNilException);
}

TEST(Process, RelativeNameWithAFolderStartsWithOrWithoutAWorkingFolder) {
  TempDir dir, elsewhere;
  std::filesystem::create_directory(dir.Path() / "sub");
  CopyHelper(dir, "sub/prog");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  for (const std::string& workingFolder : {std::string(), elsewhere.Path().string()}) {
    TProcess process("sub/prog", HelperArguments("pwd"));
    process.SetWorkingDirectory(workingFolder);
    process.SetWait(true);
    process.SetRedirectStandardOutput(true);
    process.SetTimeLimit(20000);
    ASSERT_TRUE(process.Start()) << workingFolder;
    EXPECT_EQ(process.GetExitCode(), 0u) << workingFolder;
    const auto expected = std::filesystem::canonical(workingFolder.empty() ? dir.Path() / "sub" : elsewhere.Path());
    EXPECT_THAT(process.StandardOutput(), ElementsAre(expected.string())) << workingFolder;
  }
  std::filesystem::current_path(previous);
}

TEST(Process, FileNameWithABlankIsKeptQuotedAndStillStarts) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "with blank");
  std::string program = CopyHelper(dir, "with blank/helper");
  TProcess process(program, HelperArguments("exit") + " 5");
  EXPECT_EQ(process.FileName(), "\"" + program + "\"");
  process.SetWait(true);
  ASSERT_TRUE(process.Start()) << "system error " << process.StartError();
  EXPECT_EQ(process.GetExitCode(), 5u);
}

TEST(Process, TimeLimitEndsAChildThatNeverClosesItsOutputOrNeverEnds) {
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "output captured" : "output not captured");
    TProcess process(HelperPath(), HelperArguments(capture ? "hang-output" : "sleep"));
    process.SetRedirectStandardOutput(capture);
    process.SetWait(true);
    process.SetTimeLimit(300);
    ASSERT_TRUE(process.Start());
    EXPECT_TRUE(process.TimeLimitPassed());
    // Linux also shows it as a signal; on Windows the interrupted child picks its exit code.
    if (!platform::cWindows) {
      EXPECT_EQ(process.Termination().kind, platform::TExitKind::ekSignaled);
    }

    // The next start of the same object ends in time, and says so.
    process.SetArguments(HelperArguments("exit") + " 0");
    process.SetTimeLimit(60000);
    ASSERT_TRUE(process.Start());
    EXPECT_FALSE(process.TimeLimitPassed());
    EXPECT_EQ(process.GetExitCode(), 0u);
  }
}

// The update tool's shape of a hang: a program whose own child keeps the output open. Its time
// limit (driven by the program's clock) or a cancel ends the program and that child together,
// so that nothing is left running and the reading ends.
TEST(Process, TheTimeLimitOrACancelEndsTheProgramTogetherWithWhatItStarted) {
  using namespace std::chrono_literals;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "time limit");
    testing::FakeClock clock;
    TempDir dir;
    const std::string sleeperFile = dir.File("sleeper");
    const auto sleeperStarted = [&] { return std::filesystem::exists(sleeperFile); };
    TProcess process(HelperPath(), HelperArguments("spawn-sleeper") + " \"" + sleeperFile + "\"");
    process.SetWait(true);
    process.SetRedirectStandardOutput(true);
    process.SetOwnProcessGroup(true);
    process.SetTimeLimit(60000);
    if (cancel) process.SetCancelCheck(sleeperStarted);
    std::thread limit([&] {
      if (!cancel && testing::WaitUntil(sleeperStarted)) clock.Advance(60001ms);
    });
    const bool started = process.Start();
    limit.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(process.Cancelled(), cancel);
    EXPECT_EQ(process.TimeLimitPassed(), !cancel);

    std::ifstream file(sleeperFile);
    TProcessId sleeper = cNoProcess;
    ASSERT_TRUE(file >> sleeper);
    EXPECT_TRUE(testing::WaitUntil([&] { return !TProcess::IsRunning(sleeper); }, 10s));
    if (TProcess::IsRunning(sleeper)) TProcess::Terminate(sleeper);
  }
}

// What a program starts and leaves running, even in a session of its own (outside its group),
// is ended with it when asked for: after its own end, and after a cancel, which ends its group.
TEST(Process, WhatTheProgramLeftRunningOutsideItsGroupGoesWithItWhenAsked) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool endLeftovers;
    bool cancel;  // else the program ends by itself
  };
  const Case cases[] = {{"ends by itself", true, false}, {"cancelled", true, true}, {"not asked", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string detachedFile = dir.File("detached");
    const auto detachedStarted = [&] { return std::filesystem::exists(detachedFile); };
    TProcess process(HelperPath(), HelperArguments("spawn-detached") + " \"" + detachedFile + "\"" + (c.cancel ? " stay" : ""));
    process.SetWait(true);
    process.SetRedirectStandardOutput(true);
    process.SetOwnProcessGroup(true);
    process.SetEndLeftovers(c.endLeftovers);
    if (c.cancel) process.SetCancelCheck(detachedStarted);
    ASSERT_TRUE(process.Start());
    EXPECT_EQ(process.Cancelled(), c.cancel);

    std::ifstream file(detachedFile);
    TProcessId detached = cNoProcess;
    ASSERT_TRUE(file >> detached) << "the helper ended with " << process.GetExitCode();
    const bool running = TProcess::IsRunning(detached);
    if (running) TProcess::Terminate(detached);
    EXPECT_EQ(running, !c.endLeftovers);
    // Nothing leaves a job object: on Windows the cancel's end of the group has ended the
    // detached process already, and nothing is left over to count. What is counted there is the
    // job's processes, and the console host that the system may have started for the detached
    // process belongs to the job as well, for as long as it takes to end.
    const bool leftOver = c.endLeftovers && !(c.cancel && platform::cWindows);
    if (leftOver && platform::cWindows)
      EXPECT_THAT(process.LeftoversEnded(), ::testing::AnyOf(1, 2));
    else
      EXPECT_EQ(process.LeftoversEnded(), leftOver ? 1 : 0);
  }
}

// Linux: a new session (and with it a group) of its own. What a terminal's Ctrl+C reaches is the
// foreground group of its session, the caller's.
TEST(Process, AProgramStartedInAGroupOfItsOwnLeavesTheCallersGroupAndSession) {
  if (platform::cWindows) GTEST_SKIP() << "Windows has a job object instead";
  std::ifstream stat("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state, parent, group, session;
  fields >> state >> parent >> group >> session;
  const std::string callers = group + " " + session;
  for (const bool own : {false, true}) {
    TProcess process(HelperPath(), HelperArguments("session"));
    process.SetWait(true);
    process.SetRedirectStandardOutput(true);
    process.SetOwnProcessGroup(own);
    ASSERT_TRUE(process.Start());
    ASSERT_EQ(process.StandardOutput().size(), 1u);
    const std::string childs = process.StandardOutput()[0];
    EXPECT_EQ(childs == callers, !own) << childs << " vs " << callers;
    // Its own: the child heads both.
    if (own) {
      EXPECT_EQ(childs.substr(0, childs.find(' ')), childs.substr(childs.find(' ') + 1));
    }
  }
}

TEST(Process, ProcessListFindsTheFirstOfAName) {
  TempDir dir;
  std::string program = CopyHelper(dir, "qlvprobe");
  EXPECT_EQ(TProcess::GetPID("qlvprobe"), cNoProcess);
  EXPECT_FALSE(TProcess::IsRunning(std::string("qlvprobe")));

  TProcess first(program, HelperArguments("sleep")), second(program, HelperArguments("sleep"));
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const TProcessId lower = std::min(first.ProcessID(), second.ProcessID());
  EXPECT_EQ(TProcess::GetPID("QLVPROBE"), lower);  // without regard to case
  EXPECT_EQ(TProcess::GetFileName(lower), "qlvprobe");
  std::vector<TProcessNameAndPid> list;
  ASSERT_TRUE(TProcess::GetNameAndPIDList(list, "qlvprobe"));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(TProcess::IsRunning(std::string("qlvprobe")));

  EXPECT_EQ(TProcess::Terminate(std::string("qlvprobe")), 0u);  // only the first
  EXPECT_FALSE(TProcess::IsRunning(lower));
  EXPECT_EQ(TProcess::GetPID("qlvprobe"), std::max(first.ProcessID(), second.ProcessID()));
  EXPECT_EQ(TProcess::Terminate(std::string("qlvprobe")), 0u);
  EXPECT_EQ(TProcess::GetPID("qlvprobe"), cNoProcess);
}

TEST(Process, AZombieIsNotARunningProcessAndHidesNoLiveOne) {
  TempDir dir;
  std::string program = CopyHelper(dir, "qlvzombie");
  // Ended but not collected: the child stays a zombie as long as this object is not asked.
  TProcess zombie(program, HelperArguments("exit") + " 0");
  ASSERT_TRUE(zombie.Start());
  ASSERT_EQ(platform::WaitForExit(zombie.Handle(), 20000), platform::TWaitOutcome::woEnded);
  // Not collected (Linux; an ended Windows process leaves no such trace behind).
  if (!platform::cWindows) {
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(zombie.ProcessID())));
  }
  EXPECT_EQ(TProcess::GetPID("qlvzombie"), cNoProcess);
  EXPECT_FALSE(TProcess::IsRunning(std::string("qlvzombie")));
  std::vector<TProcessNameAndPid> list;
  ASSERT_TRUE(TProcess::GetNameAndPIDList(list, "qlvzombie"));
  EXPECT_TRUE(list.empty());

  TProcess live(program, HelperArguments("sleep"));
  ASSERT_TRUE(live.Start());
  EXPECT_EQ(TProcess::GetPID("qlvzombie"), live.ProcessID());
  EXPECT_TRUE(TProcess::IsRunning(std::string("qlvzombie")));
  EXPECT_EQ(TProcess::Terminate(std::string("qlvzombie")), 0u);  // the live one, not the zombie
  EXPECT_FALSE(TProcess::IsRunning(live.ProcessID()));
  EXPECT_EQ(zombie.GetExitCode(), 0u);  // collects it
}

TEST(Process, MissingProcessesGiveTheDocumentedEmptyAnswers) {
  TProcessHandle none;
  EXPECT_FALSE(TProcess::IsRunning(TProcessId{0x7FFFFFF0}));
  EXPECT_FALSE(TProcess::IsRunning(none));
  EXPECT_FALSE(TProcess::GetHandle(cNoProcess).Valid());
  EXPECT_EQ(TProcess::GetMemoryUsage(none), 0);
  EXPECT_NE(TProcess::Terminate(TProcessId{0x7FFFFFF0}), 0u);
  EXPECT_NE(TProcess::Terminate(std::string("no-such-process-qelvar")), 0u);
  TProcess neverStarted(HelperPath(), "");
  EXPECT_THROW(neverStarted.GetExitCode(), EInvalidOperation);
}

TEST(Process, MemoryUsageIsTheResidentSetOfALiveProcessOnly) {
  EXPECT_GT(TProcess::GetMemoryUsage(), 0);
  TProcess process(HelperPath(), HelperArguments("sleep"));
  ASSERT_TRUE(process.Start());
  TProcessHandle handle = TProcess::GetHandle(process.ProcessID());
  const auto residentBytes = [&process] {
    std::ifstream status("/proc/" + std::to_string(process.ProcessID()) + "/status");
    std::int64_t kib = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib = std::stoll(line.substr(6));
    return kib * 1024;
  };
  // The resident set moves while the child settles, slower on a busy machine: the figure lies
  // between what the system said just before and just after (a page or two either way). Windows
  // tells a process's working set only through the call under test: there it is only sane.
  const std::int64_t before = residentBytes();
  const std::int64_t measured = TProcess::GetMemoryUsage(handle);
  const std::int64_t after = residentBytes();
  if (platform::cWindows) {
    EXPECT_GT(measured, 64 * 1024);
    EXPECT_LT(measured, std::int64_t{1} << 30);
  } else {
    EXPECT_GE(measured, std::min(before, after) - 64 * 1024);
    EXPECT_LE(measured, std::max(before, after) + 64 * 1024);
  }
  ASSERT_EQ(process.Terminate(), 0u);
  EXPECT_EQ(TProcess::GetMemoryUsage(handle), 0);
}

TEST(Process, StartAndWaitForReportsTheEndTheTimeoutOrARefusedStart) {
  TempDir dir;
  const std::string notExecutable = dir.File("not-executable");
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string program;
    std::string arguments;
    std::uint32_t timeout;
    TWaitResult expected;
    std::uint32_t exitCode;
  } cases[] = {
      {HelperPath(), HelperArguments("exit") + " 3", 10000, wrSignaled, 3},
      {HelperPath(), HelperArguments("sleep"), 50, wrTimeout, cStillActive},
      {notExecutable, "", 50, wrError, 0},
  };
  for (const auto& c : cases) {
    TProcess process(c.program, c.arguments);
    EXPECT_EQ(process.StartAndWaitFor(c.timeout), c.expected) << c.arguments;
    if (c.expected != wrError) {
      EXPECT_EQ(process.GetExitCode(), c.exitCode) << c.arguments;
    }
    // A refused start keeps the system's reason; a start that made the process keeps none.
    EXPECT_EQ(process.StartError() != 0, c.expected == wrError) << c.arguments;
    if (c.expected == wrTimeout) process.Terminate();
  }
}

TEST(Process, WaitForTerminationTimesOutOnALiveProcessAndSeesItsEnd) {
  TProcess process(HelperPath(), HelperArguments("sleep"));
  ASSERT_TRUE(process.Start());
  EXPECT_EQ(WaitForTermination(process.Handle(), 50, 20), wrTimeout);
  EXPECT_EQ(process.Terminate(), 0u);
  EXPECT_EQ(WaitForTermination(TProcessHandle{}, 50, 20), wrError);
}

}  // namespace
}  // namespace qelvar
