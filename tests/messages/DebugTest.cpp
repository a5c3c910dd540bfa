/*
 * Tests TDebug, the debug trace. A -DEBUGLOG or /debugmode switch turns it on and sets its handler
 * to mlDebug; otherwise the handler is mlSilent. TraceScope gives each case a temporary
 * application-data folder and an empty manager, so the trace file's path can be checked. Lines
 * from TDebug::Trace and from the lower-level TraceLine both land in that file, after the title,
 * version and a command line with the password masked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "MessagesTestSupport.h"
#include "common/TempDir.h"
#include "support/Application.h"
#include "messages/Debug.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "support/TraceLine.h"

namespace qelvar {
namespace {

using testing::ManagerScope;
using testing::ReadFile;
using testing::ScopedEnvironment;
using testing::TempDir;

// Every case runs in its own application-data folder with an empty manager.
struct TraceScope {
  TempDir dir;
  // Points the application-data root at the temporary folder for as long as the scope lives.
  ScopedEnvironment appData{"QELVAR_COMMON_APPDATA", dir.Path().string()};
  ManagerScope manager;
};

TEST(DebugTrace, Switches) {
  // The arguments without the program's name, so that a switch in the first place counts.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"-DEBUGLOG"}, true},  {{"/debugmode", "--check-config"}, true}, {{"x", "-DebugLog"}, true},
      {{"DEBUGLOG"}, false},  {{"-DEBUGLOGX"}, false},                  {{"--debuglog"}, false},
      {{}, false},
  };
  for (const auto& [arguments, active] : cases) {
    TraceScope scope;
    TDebug::Create(ParseCommandLine(arguments));
    EXPECT_EQ(TDebug::Active(), active) << ::testing::PrintToString(arguments);
    EXPECT_EQ(TDebug::Handler()->GetMessageLevel(), active ? mlDebug : mlSilent);
  }
}

TEST(DebugTrace, TraceFileNameAndLines) {
  TraceScope scope;
  // The colon in the title becomes _ in the folder and file names, while the trace's own title
  // line keeps Vel:moor.
  TApplication::SetTitle("Vel:moor");
  // A program path with a blank is quoted, as a command line has it.
  const std::string program = platform::cWindows ? "C:\\Program Files\\Qelvar\\Qelvar.exe" : "/opt/Qelvar Mail/qelvar";
  platform::SetModuleOverride(platform::TModuleOverride{false, program});
  // The /pass= value must appear only as *** in the command line written to the trace.
  TDebug::Create(ParseCommandLine({"-DEBUGLOG", "with blank", "/pass=secret"}));
  platform::SetModuleOverride(std::nullopt);
  TApplication::SetTitle("");
  const std::string path = scope.dir.File("ZEL Software/Vel_moor/Vel_moor-V1.0.0.0-DebugLog.txt");
  EXPECT_EQ(TDebug::FilePath(), path);

  // Each indent level adds one space after the time and its blank, giving the four spaces the
  // indented line is checked for.
  TDebug::Indent(3);
  TDebug::Trace("indented");
  TDebug::Indent(-30);  // clamped at 0
  TDebug::Trace("flush left");
  TraceLine("from a layer below");  // the protocol client's lines, say

  const std::string content = ReadFile(path);
  // The file must begin with exactly these three bytes.
  EXPECT_EQ(content.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_EQ(content.find("%MESSAGE%"), std::string::npos) << "no header line";
  for (const std::string& text : std::vector<std::string>{"Zel.Debug.TDebug.Create: ACTIVE via CmdLineSwitch\r\n", "Application title: Vel:moor\r\n",
                           "Application version: 1.0.0.0 ", "Command line: \"" + program + "\" -DEBUGLOG \"with blank\" /pass=***\r\n",
                           "    indented\r\n" /* time, blank, 3 spaces */, " flush left\r\n",
                           " from a layer below\r\n"}) {
    EXPECT_NE(content.find(text), std::string::npos) << text << "\n" << content;
  }
  // Once the indent is back at 0, the line has only the one blank after the time.
  EXPECT_EQ(content.find("  flush left"), std::string::npos) << content;
  EXPECT_EQ(content.find("secret"), std::string::npos) << content;
}

TEST(DebugTrace, InactiveTraceWritesNothing) {
  TraceScope scope;
  TApplication::SetName("my tool");
  // With no switch the trace stays inactive. FilePath is still derived from the application name,
  // but neither trace calls nor message errors create the file.
  TDebug::Create(ParseCommandLine({}));
  TApplication::ResetName();
  EXPECT_EQ(TDebug::FilePath(), scope.dir.File("ZEL Software/my tool/my tool-V1.0.0.0-DebugLog.txt"));
  TDebug::Trace("quiet");
  TraceLine("quiet from below");
  TCommonMessageManager::WriteError("not traced either: the handler is silent");
  EXPECT_FALSE(std::filesystem::exists(TDebug::FilePath()));
}

}  // namespace
}  // namespace qelvar
