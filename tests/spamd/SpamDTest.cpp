#include "spamd/SpamD.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/FakeClock.h"
#include "common/CapturingHandler.h"
#include "common/TempDir.h"
#include "common/WaitUntil.h"
#include "messages/MessageManager.h"
#include "platform/System.h"
#include "platform/TcpClient.h"
#include "protocol/FakeDaemon.h"
#include "protocol/SpamAssassinProtocolBase.h"
#include "service/FakePrograms.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;
using testing::FakeClock;
using testing::ReadFile;
using testing::TempDir;

// A stand-in for the daemon in the folder, doing what pMode says (service/FakePrograms.h). Not
// named spamd: the service's tests, which may run meanwhile, end every spamd of the machine.
std::string WriteFakeDaemon(const TempDir& pDir, const std::string& pMode) {
  const std::string path = pDir.File("fakespamd" + std::string(platform::cExecutableSuffix));
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(QELVAR_STANDIN, path);
  testing::WriteFile(pDir.File(testing::kFakeSpamdModeFile), pMode + "\n");
  return path;
}

// How many times the stand-in in the folder was started.
std::size_t Starts(const TempDir& pDir) {
  const std::string path = pDir.File(testing::kFakeSpamdStartsFile);
  return std::filesystem::exists(path) ? ReadFile(path).size() / std::string("start\n").size() : 0;
}

// Waits (bounded) until the daemon object's last started process has ended.
void WaitForEnd(const TSpamD& pSpamd) {
  if (pSpamd.Process().Handle().Valid()) WaitForTermination(pSpamd.Process().Handle(), 10000, 50);
}

TEST(SpamD, ConstructionNeedsAnExistingExecutable) {
  try {
    TSpamD spamd("/nonexistent/spamd");
    FAIL() << "no exception";
  } catch (const ESpamdFileNotFoundException& error) {
    EXPECT_EQ(error.Path(), "/nonexistent/spamd");
    EXPECT_STREQ(error.what(), "SpamD executable not found!");
  }
  TempDir dir;
  TSpamD spamd(WriteFakeDaemon(dir, "exit 0"));
  EXPECT_EQ(spamd.Failure().FailureLogFilePath(), "\"" + dir.File("SpamD.Failure.log") + "\"");
  EXPECT_EQ(spamd.Pid(), cNoProcess);
  spamd.Stop(5000);  // never started: nothing happens
  EXPECT_EQ(spamd.Status(), ssUnknown);
  EXPECT_EQ(spamd.GetMemoryUsage(), 0);
}

TEST(SpamD, ThroughALinkTheDaemonLivesInTheLinksFolder) {
  // The SpamAssassin folder holds a link to the distribution's daemon: the daemon runs in that
  // folder and its failure log lies there, not beside the program the link points to.
  TempDir programDir, folder;
  const std::string program = WriteFakeDaemon(programDir, "record");
  const std::string link = folder.File("fakespamd" + std::string(platform::cExecutableSuffix));
  std::error_code refused;
  std::filesystem::create_symlink(program, link, refused);
  // Windows gives the right to make links to few accounts, and this Windows build's library makes
  // none.
  if (refused) GTEST_SKIP() << "no symbolic links here: " << refused.message();
  testing::WriteFile(folder.File(testing::kFakeSpamdModeFile), "record\n");  // read beside the link
  TSpamD spamd(link);
  EXPECT_EQ(spamd.Path(), link);
  EXPECT_EQ(spamd.Failure().FailureLogFilePath(), "\"" + folder.File("SpamD.Failure.log") + "\"");
  spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
  FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });
  spamd.Start(200);
  EXPECT_EQ(ReadFile(folder.File(testing::kFakeSpamdFolderFile)), std::filesystem::canonical(folder.Path()).string());
}

// How the daemon of a failed start ended, in the words the administrator reads: the daemon was
// seen ended after the 2 s pause, so that is how long it ran at most.
std::string Ending(const std::string& pPath, const std::string& pHow) {
  return "The SpamAssassin daemon \"" + pPath + "\" " + pHow;
}

TEST(SpamD, FailedStartIsClassifiedAndItsErrorTextLogged) {
  struct Case {
    int exitCode;
    std::string errorText;
    TSpamdFailureType expected;
  } cases[] = {
      {64, "Unknown option: bogus, no rules either", sftInvalidCommandline},
      {255, "config: no rules were found!", sftNoRules},  // "config" too, but no rules wins
      {2, "Bad CONFIG line", sftNoConfig},
      {1, "something else", sftUnknown},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string script = WriteFakeDaemon(dir, "exit " + std::to_string(c.exitCode) + " " + c.errorText);
    TSpamD spamd(script);
    spamd.Options().ListenPort = platform::FindFreeLoopbackPort();  // nobody listens there
    spamd.Failure().SetFailureLogFilePath(dir.File("with blank/SpamD.Failure.log"));
    std::filesystem::create_directory(dir.Path() / "with blank");
    FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });

    spamd.Start(1000);
    EXPECT_EQ(spamd.Status(), ssFailed) << c.errorText;
    EXPECT_EQ(spamd.Failure().FailureType, c.expected) << c.errorText;
    const std::string ending = Ending(spamd.Path(), "ended by itself at most 2.0 seconds after its start, with exit status " +
                                                        std::to_string(c.exitCode) + ".");
    EXPECT_EQ(spamd.Failure().FailureMessage(), c.errorText + "\r\n" + ending);
    const std::string log = ReadFile(dir.File("with blank/SpamD.Failure.log"));
    EXPECT_THAT(log, ::testing::EndsWith(" " + ending + "\r\n" + c.errorText + "\r\n"));
    EXPECT_EQ(log.find('\xEF'), std::string::npos);  // no byte-order mark
    spamd.Start(1000);  // appended, not replaced
    EXPECT_EQ(ReadFile(dir.File("with blank/SpamD.Failure.log")).substr(0, log.size()), log);
    const std::string twice = ReadFile(dir.File("with blank/SpamD.Failure.log"));
    EXPECT_NE(twice.find(ending, twice.find(ending) + ending.size()), std::string::npos);
  }
}

TEST(SpamD, FailureIsExplainedByTheDaemonsWarningsAndErrorsNotByItsInformation) {
  // Lines in the shapes the distribution's spamd writes to its error output.
  const std::string output =
      "logger: failed to open file /missing/spamd.log: No such file or directory\r\n"
      "Dec 13 11:58:36.534 [26760] info: zoom: able to use 408/408 'body_0' compiled rules (100%)\n"
      "Dec 13 11:58:56.160 [27298] info: config: failed to parse line in /r/99_bad.cf (line 1): bogus_directive here\n"
      "Dec 13 11:58:36.754 [26760] warn: spamd: cannot write to PID file: No such file or directory\n"
      "info: spamd: server pid: 26760\n"
      "Dec 13 11:58:36.755 [26760] dbg: config: using \"/etc/spamassassin\" for site rules pre files\n"
      "Dec 13 11:57:59.452 [25805] error: config: no rules were found!  Do you need to run 'sa-update'?\n"
      "\n"
      "server socket setup failed, retry 1: spamd: could not create IO::Socket::IP socket on [127.0.0.1]:783: Address "
      "already in use\n";
  EXPECT_EQ(DaemonWarningsAndErrors(output),
            "logger: failed to open file /missing/spamd.log: No such file or directory\r\n"
            "Dec 13 11:58:36.754 [26760] warn: spamd: cannot write to PID file: No such file or directory\r\n"
            "Dec 13 11:57:59.452 [25805] error: config: no rules were found!  Do you need to run 'sa-update'?\r\n"
            "server socket setup failed, retry 1: spamd: could not create IO::Socket::IP socket on [127.0.0.1]:783: "
            "Address already in use");
  EXPECT_EQ(DaemonWarningsAndErrors("Dec 13 11:58:04.054 [26090] info: zoom: able to use 408/408 'body_0'\n"), "");

  // Through the failure analysis: the information names the configuration, the error does not.
  TempDir dir;
  const std::string info = "Dec 13 11:58:56.160 [27298] info: config: failed to parse line";
  const std::string error = "Dec 13 11:58:56.170 [27298] error: spamd: something broke";
  TSpamD spamd(WriteFakeDaemon(dir, "exit 1 " + info + "\\n" + error));
  spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
  FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });
  spamd.Start(1000);
  EXPECT_EQ(spamd.Failure().FailureType, sftUnknown);
  EXPECT_THAT(spamd.Failure().FailureMessage(), ::testing::StartsWith(error + "\r\n" + Ending(spamd.Path(), "ended")));
  // All of it, for the record.
  EXPECT_THAT(ReadFile(dir.File("SpamD.Failure.log")), ::testing::EndsWith("\r\n" + info + "\r\n" + error + "\r\n"));
}

// A daemon that ends without a warning or an error: the failure is still explained, by how it
// ended and by what it last wrote, and written to the failure log; exit status 0 is never shown
// as a cause without saying that the daemon ended by itself.
TEST(SpamD, AFailureWithoutAnErrorLineIsExplainedByHowTheDaemonEnded) {
  const std::string info = "Dec 13 11:58:04.054 [26090] info: spamd: server started on port 783";
  const struct {
    std::string mode;
    bool linuxOnly;
    std::string ending;  // after the daemon's path
    std::string words;   // what the message quotes of its output
  } cases[] = {
      {"exit 0", false,
       "ended by itself at most 2.0 seconds after its start, with exit status 0: it reported no error and gave no reason "
       "for ending.",
       ""},
      {"exit 1", false, "ended by itself at most 2.0 seconds after its start, with exit status 1.", ""},
      {"exit 3 " + info + "\\n" + info, false, "ended by itself at most 2.0 seconds after its start, with exit status 3.",
       info + "\r\n" + info},
      {"exit 0 only a word on standard output", false,
       "ended by itself at most 2.0 seconds after its start, with exit status 0: it reported no error and gave no reason "
       "for ending.",
       "only a word on standard output"},
      {"abort going down", true, "was ended by the signal SIGABRT (6) at most 2.0 seconds after its start.", "going down"},
  };
  for (const auto& c : cases) {
    if (c.linuxOnly && platform::cWindows) continue;
    TempDir dir;
    TSpamD spamd(WriteFakeDaemon(dir, c.mode));
    spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
    FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });
    spamd.Start(1000);
    EXPECT_EQ(spamd.Failure().FailureType, sftUnknown) << c.mode;
    const std::string ending = Ending(spamd.Path(), c.ending);
    EXPECT_EQ(spamd.Failure().FailureMessage(), c.words.empty() ? ending : c.words + "\r\n" + ending) << c.mode;
    EXPECT_THAT(ReadFile(dir.File("SpamD.Failure.log")), HasSubstr(ending + "\r\n")) << c.mode;
    // The diagnostic run was a waiting one; the next start is a normal one again.
    EXPECT_FALSE(spamd.Process().Wait());
    EXPECT_FALSE(spamd.Process().RedirectStandardError());
    EXPECT_FALSE(spamd.Process().RedirectStandardOutput());
  }
}

// A daemon that something outside ends while it starts: said as such, without a diagnostic run,
// which would only start a daemon that works and keep the start waiting for it.
TEST(SpamD, ADaemonKilledWhileItStartsIsToldAsSuchWithoutADiagnosticRun) {
  if (platform::cWindows) GTEST_SKIP() << "Windows ends processes without signals";
  TempDir dir;
  TSpamD spamd(WriteFakeDaemon(dir, "stay"));
  spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
  FakeClock clock([&](std::chrono::milliseconds pPause) {
    if (pPause != std::chrono::milliseconds(2000)) return;
    testing::WaitUntil([&] { return Starts(dir) == 1; });
    platform::Kill(spamd.Process().Handle());
    platform::WaitForExit(spamd.Process().Handle(), 10000);
  });
  spamd.Start(1000);
  EXPECT_EQ(spamd.Status(), ssFailed);
  EXPECT_EQ(spamd.Failure().FailureType, sftUnknown);
  EXPECT_EQ(spamd.Failure().Ending.signal, 9);
  const std::string ending =
      Ending(spamd.Path(), "was ended from outside by the signal SIGKILL (9) at most 2.0 seconds after its start, while "
                           "it was starting.");
  EXPECT_EQ(spamd.Failure().FailureMessage(), ending);
  EXPECT_THAT(ReadFile(dir.File("SpamD.Failure.log")), HasSubstr(ending));
  EXPECT_EQ(Starts(dir), 1u);
}

TEST(SpamD, DiagnosticRunOfADaemonThatNowStartsIsEndedAfterItsTimeLimit) {
  // Fails the first time, starts fine (and stays) the second time: the diagnostic run must
  // not wait for ever.
  TempDir dir;
  TSpamD spamd(WriteFakeDaemon(dir, "exit 1\nstay now running"));
  spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
  spamd.SetDiagnosticTimeLimit(3000);
  FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });
  spamd.Start(200);
  EXPECT_EQ(spamd.Status(), ssFailed);
  EXPECT_EQ(Starts(dir), 2u);
  EXPECT_THAT(spamd.Failure().FailureMessage(),
              ::testing::StartsWith("now running\r\n" + Ending(spamd.Path(), "ended by itself")));
  EXPECT_THAT(spamd.Failure().FailureMessage(),
              ::testing::EndsWith("Started again to find the reason, it kept running until it was ended after 3 seconds."));
  EXPECT_TRUE(spamd.Process().TimeLimitPassed());  // ended, not left running
}

TEST(SpamD, RefusedStartForgetsThePreviousDaemonsProcessId) {
  TempDir dir;
  const std::string program = WriteFakeDaemon(dir, "stay");
  TSpamD spamd(program);
  spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
  spamd.SetIgnorePingCheck(true);
  FakeClock clock;
  spamd.Start(200);
  ASSERT_EQ(spamd.Status(), ssStarted);
  const TProcessId first = spamd.Pid();
  // Can no longer be run: a file that is no program takes its place (both systems let a running
  // program's file be renamed).
  std::filesystem::rename(program, dir.File("running"));
  testing::WriteFile(program, "no program");
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  spamd.Start(200);
  EXPECT_EQ(spamd.Pid(), cNoProcess);  // not the earlier daemon, which still runs
  EXPECT_EQ(spamd.Status(), ssFailed);
  EXPECT_EQ(spamd.Failure().FailureType, sftUnknown);
  EXPECT_THAT(spamd.Failure().FailureMessage(), ::testing::StartsWith(Ending(spamd.Path(), "could not be started: ")));
  EXPECT_EQ(TProcess::Terminate(first), 0u);
}

TEST(SpamD, CustomCommandLineReachesTheDaemonAsDataOnly) {
  TempDir dir;
  const std::string marker = dir.File("marker");
  const std::string script = WriteFakeDaemon(dir, "record");
  TSpamD spamd(script, "-C \"/etc/my rules\" --syslog=/tmp/x;touch$IFS" + marker + " -i 10.0.0.2 -p 1783 -L");
  spamd.Options().AllowedIPs = "127.0.0.1 --configpath=/evil";  // a value with a blank stays one value
  spamd.Options().SiteConfigPath = "$(touch " + marker + ")";
  FakeClock clock([&spamd](std::chrono::milliseconds) { WaitForEnd(spamd); });
  spamd.Start(200);
  EXPECT_EQ(ReadFile(dir.File(testing::kFakeSpamdArgumentsFile)),
            "[--configpath=/etc/my rules]\n[--siteconfigpath=$(touch " + marker + ")]\n[-A]\n"
            "[127.0.0.1 --configpath=/evil]\n[-i]\n[10.0.0.2]\n[-p]\n[1783]\n"
            "[--syslog=/tmp/x;touch$IFS" + marker + "]\n[-L]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpamD, StopInterruptsInRoundsAndGivesUpAfterTheTimeLimit) {
  struct Case {
    std::string mode;
    TSpamdStatus expected;
  } cases[] = {
      {"interruptible", ssStopped},
      {"stubborn", ssFailed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TSpamD spamd(WriteFakeDaemon(dir, c.mode));
    spamd.Options().ListenPort = platform::FindFreeLoopbackPort();
    spamd.SetIgnorePingCheck(true);  // it never answers; count it as started all the same
    // After each interrupt, give the stand-in a moment of real time to react.
    FakeClock clock([](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    spamd.Start(200);
    ASSERT_EQ(spamd.Status(), ssStarted);
    EXPECT_EQ(spamd.Failure().FailureType, sftNone);
    // An interrupt before the stand-in has set its handling up would end either kind.
    const std::string ready = dir.File(testing::kFakeSpamdReadyPrefix + std::to_string(spamd.Pid()));
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(ready); })) << "the stand-in never got ready";
    const std::size_t sleepsBefore = clock.Sleeps().size();

    spamd.Stop(5000);
    EXPECT_EQ(spamd.Status(), c.expected) << c.mode;
    // A round: 500 ms, the interrupt, then up to 1 s in steps of 50 ms that end with the daemon.
    auto sleeps = clock.Sleeps();
    long long slept = 0;
    int rounds = 0;
    for (std::size_t i = sleepsBefore; i < sleeps.size(); ++i) {
      EXPECT_TRUE(sleeps[i] == 500 || sleeps[i] == 50) << sleeps[i];
      rounds += sleeps[i] == 500;
      slept += sleeps[i];
    }
    if (c.expected == ssFailed) {
      EXPECT_EQ(rounds, 4);  // four rounds of 1.5 s pass 5 s
      EXPECT_EQ(slept, 4 * 1500);
      EXPECT_TRUE(TProcess::IsRunning(spamd.Pid()));  // Stop never kills
      TProcess::Terminate(spamd.Pid());
    } else {
      EXPECT_FALSE(TProcess::IsRunning(spamd.Pid()));
      EXPECT_LT(slept, 1500);  // it ended within its first round, and the round ended with it
    }
  }
}

TEST(SpamD, VersionIsReadOnceFromTheDaemonsOutput) {
  struct Case {
    std::string output;
    TVersion expected;
    int runsForTwoReads;
  } cases[] = {
      {"SpamAssassin Server version 3.4.1\\n  running on Perl 5.36", {3, 4, 0, 1, ""}, 1},
      {"version 4.0.12-rc1", {4, 0, 0, 12, ""}, 1},
      {"VERSION 3.4.1", {0, 0, 0, 0, ""}, 2},  // the word is matched with its case
      {"version 99999999999.1.1", {0, 0, 0, 0, ""}, 2},
      {"no version here", {0, 0, 0, 0, ""}, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TSpamD spamd(WriteFakeDaemon(dir, "exit 0 " + c.output));
    EXPECT_EQ(spamd.GetVersion(), c.expected) << c.output;
    EXPECT_EQ(spamd.Version(), c.expected) << c.output;
    EXPECT_EQ(Starts(dir), static_cast<std::size_t>(c.runsForTwoReads)) << c.output;
  }
}

// A daemon stand-in on a loopback port that answers each connection with fixed bytes.
class FakeAnswer {
 public:
  explicit FakeAnswer(std::string pAnswer)
      : fListener(platform::TTcpListener::ListenLoopback()), fThread([this, answer = std::move(pAnswer)] {
          try {
            auto connection = fListener.Accept(std::chrono::seconds(10));
            connection.ReadSome(std::chrono::seconds(2));
            if (!answer.empty()) connection.SendAll(answer, std::chrono::seconds(2));
          } catch (const std::exception&) {
            // The test sees the outcome on its side.
          }
        }) {}
  ~FakeAnswer() { fThread.join(); }
  int Port() const { return fListener.Port(); }

 private:
  platform::TTcpListener fListener;
  std::thread fThread;
};

TEST(SpamD, AnyAnswerToThePingCountsOnlyTransportAndErrorAnswersDoNot) {
  {
    FakeAnswer empty("");  // closes without a word: counts as an answer
    EXPECT_TRUE(TSpamD::IsAvailable("127.0.0.1", empty.Port(), 2000));
  }
  {
    FakeAnswer error("SPAMD/1.5 76 Bad header line\r\n\r\n");
    EXPECT_FALSE(TSpamD::IsAvailable("127.0.0.1", error.Port(), 2000));
  }
  {
    FakeAnswer garbage("HELLO THERE\r\n");  // some other server holds the port
    EXPECT_FALSE(TSpamD::IsAvailable("127.0.0.1", garbage.Port(), 2000));
  }
  EXPECT_FALSE(TSpamD::IsAvailable("127.0.0.1", platform::FindFreeLoopbackPort(), 2000));
  for (int port : {0, -1, 65536, 99999}) EXPECT_FALSE(TSpamD::IsAvailable("127.0.0.1", port, 2000)) << port;
}

TEST(SpamD, StartOnAnUnusablePortOrAForeignServerIsClassifiedLikeASilentDaemon) {
  testing::FakeDaemon web(testing::FakeDaemon::TBehaviour::bAnswer, "HTTP/1.0 400 Bad Request\r\n\r\n");
  for (int port : {0, 99999, web.Port()}) {
    TempDir dir;
    TSpamD spamd(WriteFakeDaemon(dir, "stay"));
    spamd.Options().ListenPort = port;
    FakeClock clock;
    spamd.Start(1000);
    EXPECT_EQ(spamd.Status(), ssFailed) << port;
    EXPECT_EQ(spamd.Failure().FailureType, sNotResponding) << port;
    EXPECT_EQ(TProcess::Terminate(spamd.Pid()), 0u) << port;
  }
}

TEST(SpamD, OwnPingFollowsTheListenAddress) {
  using platform::TIpFamily;
  struct Case {
    std::string listenIP;
    TIpFamily daemonOn;
    bool answers;
  } cases[] = {
      {"127.0.0.1", TIpFamily::ifIPv4, true},
      {"", TIpFamily::ifIPv4, true},
      {"0.0.0.0", TIpFamily::ifIPv4, true},  // a wildcard is pinged on the loopback address of its family
      {"*", TIpFamily::ifIPv4, true},
      {"::", TIpFamily::ifIPv6, true},
      {"::", TIpFamily::ifIPv4, false},
      {"::1", TIpFamily::ifIPv6, true},
      {"[::1]", TIpFamily::ifIPv6, true},
      {"::1,127.0.0.1", TIpFamily::ifIPv6, true},  // the first address of a list
      {"127.0.0.2", TIpFamily::ifIPv4, false},      // a specific address as it is, not 127.0.0.1
  };
  TempDir dir;
  TSpamD spamd(WriteFakeDaemon(dir, "exit 0"));
  for (const auto& c : cases) {
    std::unique_ptr<testing::FakeDaemon> daemon;
    try {
      daemon = std::make_unique<testing::FakeDaemon>(testing::FakeDaemon::TBehaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n",
                                                     c.daemonOn);
    } catch (const platform::ETcpError& error) {
      ASSERT_EQ(c.daemonOn, TIpFamily::ifIPv6) << error.what();
      continue;  // no IPv6 loopback on this machine
    }
    spamd.Options().ListenIP = c.listenIP;
    spamd.Options().ListenPort = daemon->Port();
    EXPECT_EQ(spamd.IsAvailable(2000), c.answers) << c.listenIP;
  }
}

}  // namespace
}  // namespace qelvar
