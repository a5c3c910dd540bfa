// The program's command line, read once into the value every part is handed.

#include <gtest/gtest.h>

#include "support/CommandLine.h"

namespace qelvar {
namespace {

// The parsed value in a few words: what the table below reads best.
std::string Described(const TCommandLine& pLine) {
  // The words are added in the fixed order below, not in argument order. That is why "-DebugMode
  // /CONSOLE" reads "console trace".
  std::string text;
  const auto add = [&text](bool pGiven, const std::string& pWord) {
    if (pGiven) text += (text.empty() ? "" : " ") + pWord;
  };
  add(pLine.Help, "help");
  add(pLine.CheckConfig, "check-config");
  add(pLine.Status, "status");
  add(pLine.Json, "json");
  add(pLine.Install, "install");
  add(pLine.Uninstall, "uninstall");
  // An optional value is shown whenever it is set, even when it is empty, so "/user=" gives
  // "user=".
  add(pLine.RestartLimit.has_value(), "restart-limit=" + pLine.RestartLimit.value_or(""));
  add(pLine.Silent, "silent");
  add(pLine.Console, "console");
  add(pLine.DebugTrace, "trace");
  add(pLine.NoGui, "nogui");
  add(pLine.SaveSettings, "save-settings");
  add(pLine.ForgetSettings, "forget-settings");
  add(pLine.User.has_value(), "user=" + pLine.User.value_or(""));
  add(pLine.Password.has_value(), "pass=" + pLine.Password.value_or(""));
  return text;
}

// The table shows that switches ignore case, that "/" and "-" are interchangeable, and that a
// later "/USER=" overrides an earlier one. It also shows that "/debuglog" and "-DebugMode" both
// set DebugTrace.
TEST(CommandLine, EverySwitchInEveryAcceptedForm) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"/INSTALL", "/user=mail", "/pass=Secret"}, "install user=mail pass=Secret"},
      // "-" is as good as "/" for the account and the password too.
      {{"-install", "-user=mail", "-pass=Secret"}, "install user=mail pass=Secret"},
      {{"/INSTALL", "-PASS=a b", "/User=first", "/USER=Second"}, "install user=Second pass=a b"},
      {{"/INSTALL", "/user="}, "install user="},
      {{"/Uninstall", "-silent"}, "uninstall silent"},
      {{"-nogui", "/SaveSettings", "-FORGETSETTINGS", "/debuglog"}, "trace nogui save-settings forget-settings"},
      {{"-DebugMode", "/CONSOLE"}, "console trace"},
      {{"--json", "--status"}, "status json"},
      {{"--check-config"}, "check-config"},
      {{"--restart-limit=3/86400"}, "restart-limit=3/86400"},
      {{"--help", "--status"}, "help status"},
      {{"-h"}, "help"},
  };
  // Every accepted form must parse with an empty Error.
  for (const auto& [arguments, described] : cases) {
    const TCommandLine line = ParseCommandLine(arguments);
    EXPECT_EQ(line.Error, "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(Described(line), described) << ::testing::PrintToString(arguments);
  }
}

// Only the first fault is reported: for "x" followed by "-bogus" the message names 'x'. Password
// values are masked in the message, and control bytes are printed as escapes so they cannot act on
// the terminal.
TEST(CommandLine, WhatCannotBeHonouredIsRefusedWithTheFirstFault) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"NOGUI"}, "unexpected argument 'NOGUI'"},
      {{"--NOGUI"}, "unknown option '--NOGUI'"},
      {{"x", "-bogus"}, "unexpected argument 'x'"},
      // An account or a password that nothing would use.
      {{"-user=mail"}, "'-user=' goes with '/INSTALL'"},
      {{"/UNINSTALL", "/PASS=secret"}, "'/PASS=' goes with '/INSTALL'"},
      {{"/SILENT"}, "'/SILENT' goes with '/INSTALL' or '/UNINSTALL'"},
      // Two things to do at once.
      {{"/INSTALL", "/UNINSTALL"}, "'/INSTALL' does not go with '/UNINSTALL'"},
      {{"--status", "-install"}, "'/INSTALL' does not go with '--status'"},
      {{"--check-config", "--restart-limit=3/86400"}, "'--check-config' does not go with '--restart-limit'"},
      {{"/CONSOLE", "/INSTALL"}, "'/CONSOLE' does not go with '/INSTALL'"},
      // A mistyped password switch shows no password either.
      {{"--pass=secret"}, "unknown option '--pass=***'"},
      // The error goes to a terminal: an argument's control characters are shown, never acted on.
      {{"--bad\x1b[31m"}, "unknown option '--bad\\x1b[31m'"},
      {{"tab\there\xc2\x9b"}, "unexpected argument 'tab\\x09here\\u009b'"},
  };
  // Each case compares the whole error text exactly.
  for (const auto& [arguments, error] : cases)
    EXPECT_EQ(ParseCommandLine(arguments).Error, error) << ::testing::PrintToString(arguments);
}

// "--json" is accepted before or after "--status". A fault in a later argument still leaves Status
// set while Error is filled in.
TEST(CommandLine, JsonGoesWithStatusOnly) {
  struct Case {
    std::vector<std::string> arguments;
    bool status, json;
    std::string error;
  };
  const Case cases[] = {
      {{"--status"}, true, false, ""},
      {{"--status", "--json"}, true, true, ""},
      {{"--json", "--status"}, true, true, ""},
      {{"--json"}, false, true, "'--json' goes with '--status'"},
      {{"--status", "--bogus"}, true, false, "unknown option '--bogus'"},
  };
  // Status, Json and Error are checked together, because a refused line may still have some
  // switches set.
  for (const Case& c : cases) {
    const TCommandLine line = ParseCommandLine(c.arguments);
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(line.Status, c.status);
    EXPECT_EQ(line.Json, c.json);
    EXPECT_EQ(line.Error, c.error);
  }
}

// Shown keeps every argument but replaces any non-empty password value with "***". This includes
// the unknown "--pass=" form, so the password never appears in what is displayed.
TEST(CommandLine, APasswordInAnyFormIsShownAsStarsAndNothingElseChanges) {
  const TCommandLine line =
      ParseCommandLine({"/INSTALL", "-pass=Secret-1", "/PASS=two words", "/pass=", "--pass=typo", "/user=mail"});
  EXPECT_EQ(line.Shown, (std::vector<std::string>{"/INSTALL", "-pass=***", "/PASS=***", "/pass=", "--pass=***",
                                                  "/user=mail"}));
  // Parsing goes on after the unknown option, so the last "/pass=" sets Password to "" while Error
  // names the first fault.
  EXPECT_EQ(line.Password, "");  // the last one given, empty
  EXPECT_EQ(line.Error, "unknown option '--pass=***'");
}

}  // namespace
}  // namespace qelvar
