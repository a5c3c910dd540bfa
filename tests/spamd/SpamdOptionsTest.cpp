/*
 * Checks how the spamd options object renders its settings as one command text and as separate
 * arguments, reads them back from a command text, and stores them in a settings file. Each test
 * starts from a new object made by Fresh, changes a few fields, then compares what ToString,
 * ToArguments or the fields hold. The expected texts show the rendering rules: every option is
 * followed by one blank, and a field left at its default is not written.
 */
#include "spamd/SpamdOptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "platform/Process.h"

namespace qelvar {
namespace {

// Every call makes a separate object, so no case sees another case's changes. The last creation
// setting is false here; the round-trip test passes true to the object that must read the file
// back.
TOptionsPtr<TSpamdOptions> Fresh() {
  return TZelGlobalOptions::Create<TSpamdOptions>({sbdNever, true, "SpamD.config", 0, false});
}

// The rows fix the quoting and splitting rules. A value with a blank is put in double quotes
// unless it is already quoted. ListenIP is cut at commas into one -i each; a quoted item stays
// whole and a trailing comma gives an empty -i. An empty ListenIP writes no -i at all. An empty
// AllowedIPs still writes -A, so empty is not that field's default. Port 783 counts as the
// default.
TEST(SpamdOptions, RendersOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    const char* name;
    void (*change)(TSpamdOptions&);
    std::string expected;
  } cases[] = {
      {"defaults", [](TSpamdOptions&) {}, "-i 127.0.0.1 "},
      {"tell and log", [](TSpamdOptions& o) { o.AllowTell = true; o.SysLog = R"(C:\logs\SpamD.log)"; },
       R"(-l -i 127.0.0.1 --syslog=C:\logs\SpamD.log )"},
      {"path with blank", [](TSpamdOptions& o) { o.ConfigPath = "/opt/Program Files/rules"; },
       "--configpath=\"/opt/Program Files/rules\" -i 127.0.0.1 "},
      {"quoted path", [](TSpamdOptions& o) { o.ConfigPath = "\"/opt/my rules\""; },
       "--configpath=\"/opt/my rules\" -i 127.0.0.1 "},
      {"plain path", [](TSpamdOptions& o) { o.SiteConfigPath = "/etc/rules"; },
       "--siteconfigpath=/etc/rules -i 127.0.0.1 "},
      {"two listen addresses", [](TSpamdOptions& o) { o.ListenIP = "127.0.0.1,192.168.1.5"; },
       "-i 127.0.0.1 -i 192.168.1.5 "},
      {"quoted listen item, trailing comma", [](TSpamdOptions& o) { o.ListenIP = "\"a,b\",c,"; },
       "-i a,b -i c -i  "},
      {"no listen address", [](TSpamdOptions& o) { o.ListenIP = ""; }, ""},
      {"allowed networks", [](TSpamdOptions& o) { o.AllowedIPs = "127.0.0.1,10.0.0.0/8"; },
       "-A 127.0.0.1,10.0.0.0/8 -i 127.0.0.1 "},
      {"empty allowed", [](TSpamdOptions& o) { o.AllowedIPs = ""; }, "-A  -i 127.0.0.1 "},
      {"numbers", [](TSpamdOptions& o) {
         // Every value here differs from its default, so each one is written. Port and MaxChildren
         // use the short forms -p and -m; the other counts use --name=value.
         o.ListenPort = 1783; o.MaxChildren = 8; o.MinChildren = 2; o.MaxSpare = 3; o.MinSpare = 2;
         o.MaxConnPerChild = 100; o.TimeoutChild = 60; o.TimeoutTcp = 10; },
       "-i 127.0.0.1 -p 1783 -m 8 --min-children=2 --max-spare=3 --min-spare=2 --max-conn-per-child=100 "
       "--timeout-child=60 --timeout-tcp=10 "},
      {"port at default", [](TSpamdOptions& o) { o.ListenPort = 783; }, "-i 127.0.0.1 "},
      {"switches", [](TSpamdOptions& o) { o.Debug = true; o.Local = true; }, "-i 127.0.0.1 -D -L "},
      {"log with blank", [](TSpamdOptions& o) { o.SysLog = "/var/log/my spamd.log"; },
       "-i 127.0.0.1 --syslog=\"/var/log/my spamd.log\" "},
      {"workers' account", [](TSpamdOptions& o) { o.WorkerAccount = "debian-spamd"; o.Local = true; },
       "-i 127.0.0.1 -L --username=debian-spamd "},
  };
  for (const auto& c : cases) {
    auto options = Fresh();
    c.change(*options);
    // All rows run in one test, so the row's name in the message tells which one failed.
    EXPECT_EQ(options->ToString(), c.expected) << c.name;
  }
}

// ToArguments gives one element per option or value, with nothing splitting them further. The
// quotes around ConfigPath are dropped. The semicolon, the option-like text in AllowedIPs, the
// $(...) item and the line break in SysLog each stay inside their one element. ListenIP still
// splits at its comma into two -i pairs.
TEST(SpamdOptions, ArgumentsKeepEachValueWholeWhateverItHolds) {
  auto options = Fresh();
  options->ConfigPath = "\"/opt/my rules\"";
  options->SiteConfigPath = "/etc/x; rm -rf /";
  options->AllowedIPs = "127.0.0.1 --configpath=/evil";
  options->ListenIP = "127.0.0.1,$(touch /tmp/x)";
  options->SysLog = "/log\n--debug";
  options->ListenPort = 1783;
  EXPECT_THAT(options->ToArguments(),
              ::testing::ElementsAre("--configpath=/opt/my rules", "--siteconfigpath=/etc/x; rm -rf /", "-A",
                                     "127.0.0.1 --configpath=/evil", "-i", "127.0.0.1", "-i", "$(touch /tmp/x)",
                                     "-p", "1783", "--syslog=/log\n--debug"));
}

// For ordinary values, splitting the rendered text must give exactly the argument list. The path
// with a blank checks that the split undoes the quotes ToString adds.
TEST(SpamdOptions, ArgumentsMatchTheTextForOrdinaryValues) {
  auto options = Fresh();
  options->AllowTell = true;
  options->ConfigPath = "/opt/Program Files/rules";
  options->ListenIP = "127.0.0.1,10.0.0.2";
  options->MinChildren = 2;
  options->SysLog = "/var/log/spamd.log";
  options->Local = true;
  EXPECT_EQ(platform::SplitArguments(options->ToString()), options->ToArguments());
}

TEST(SpamdOptions, ParseSetsWhatTheTextNamesAndNothingElse) {
  struct Case {
    std::string text;
    std::string expected;  // rendered afterwards
  } cases[] = {
      {"", "-i 127.0.0.1 "},
      {"-l -m 10 --port=1783", "-l -i 127.0.0.1 -p 1783 -m 10 "},
      {"-L", "-i 127.0.0.1 -L "},
      {"--listen-ip=10.0.0.2", "-i 10.0.0.2 "},
      {"-i", "-i 0.0.0.0 "},
      {"-i mailhost", "-i mailhost "},
      {"-i 300.1.1.1", "-i 300.1.1.1 "},  // not an address, but a fine host name
      {"--listen-ip", "-i 0.0.0.0 "},
      {"-C \"/opt/my rules\" --siteconfigpath=/etc/sa", "--configpath=\"/opt/my rules\" --siteconfigpath=/etc/sa -i 127.0.0.1 "},
      {"--configpath=/a -C /b", "--configpath=/b -i 127.0.0.1 "},  // -C is tried first
      {"-A 10.0.0.0/8,::1 --syslog=/var/log/s.log", "-A 10.0.0.0/8,::1 -i 127.0.0.1 --syslog=/var/log/s.log "},
      {"--min-children=3 --max-spare=4 --min-spare=2 --max-conn-per-child=50 --timeout-child=9 --timeout-tcp=7",
       "-i 127.0.0.1 --min-children=3 --max-spare=4 --min-spare=2 --max-conn-per-child=50 --timeout-child=9 "
       "--timeout-tcp=7 "},
      {"--debug --allow-tell --local", "-l -i 127.0.0.1 -D -L "},
      {"--listen-ip=10.0.0.2 -x --unknown -u nobody", "-i 10.0.0.2 "},  // others are ignored
      {"-Lx -lfoo", "-i 127.0.0.1 "},                                   // a switch is a whole word
      {"-p 123456", "-i 127.0.0.1 -p 12345 "},                          // at most five digits are read
  };
  for (const auto& c : cases) {
    auto options = Fresh();
    options->ParseCommandLine(c.text);
    EXPECT_EQ(options->ToString(), c.expected) << c.text;
  }
}

// An empty --configpath= and the non-numeric "-p x" leave their fields as they were, and
// AllowTell, which the text does not name, stays set. The -L in the same text still takes effect.
TEST(SpamdOptions, ParseNeverResetsAValue) {
  auto options = Fresh();
  options->AllowTell = true;
  options->ConfigPath = "/keep";
  options->ListenPort = 1783;
  options->ParseCommandLine("-L --configpath= -p x");
  EXPECT_TRUE(options->AllowTell);
  EXPECT_TRUE(options->Local);
  EXPECT_EQ(options->ListenPort, 1783);
  EXPECT_EQ(options->ConfigPath, "/keep");
}

TEST(SpamdOptions, SettingsFileRoundTrip) {
  testing::TempDir dir;
  const std::string file = dir.File("SpamD.config");
  {
    // The inner block ends this writing object before a second object, made with the last creation
    // setting true, reads the same file. That second object must hold the written values and
    // MaxChildren 5, which this test never set.
    auto options = TZelGlobalOptions::Create<TSpamdOptions>({sbdNever, true, file, 0, false});
    options->ListenPort = 1783;
    options->SysLog = "/var/log/my spamd.log";
    options->Local = true;
    options->WriteOptions();
  }
  auto reread = TZelGlobalOptions::Create<TSpamdOptions>({sbdNever, true, file, 0, true});
  EXPECT_EQ(reread->ListenPort, 1783);
  EXPECT_EQ(reread->SysLog, "/var/log/my spamd.log");
  EXPECT_TRUE(reread->Local);
  EXPECT_EQ(reread->MaxChildren, 5);
  EXPECT_THAT(testing::ReadFile(file), ::testing::HasSubstr("TSpamdOptions"));
}

}  // namespace
}  // namespace qelvar
