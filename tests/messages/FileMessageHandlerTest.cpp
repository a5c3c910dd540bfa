#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "MessagesTestSupport.h"
#include "common/TempDir.h"
#include "messages/FileMessageHandler.h"
#include "platform/System.h"

namespace qelvar {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string cBom = "\xEF\xBB\xBF";
const std::string cServiceFormat = "%DATE% %TIME% | %MESSAGELEVEL% | %MESSAGE%";

// A handler as the service configures it for "Service.log".
std::shared_ptr<TFileMessageHandler> ServiceLog(const std::string& path) {
  auto handler = std::make_shared<TFileMessageHandler>();
  handler->SetMessageFormat(cServiceFormat);
  handler->SetAppend(fmhmAppend);
  handler->SetMaxBakFileCount(1);
  handler->SetFilePath(path);
  handler->SetMessageLevel(mlInformation);
  return handler;
}

TEST(FileMessageHandler, ServiceLineFormatHeaderAndByteOrderMark) {
  TempDir dir;
  testing::FixedClock clock(testing::LocalMoment(2016, 5, 3, 14, 22, 10));
  auto handler = ServiceLog(dir.File("Service.log"));
  handler->Write("The service has been started.", "", mlInformation, "");
  handler->Write("Not for this level.", "", mlDebug, "");
  handler->Write("Start failed", "ESpamdException: gone \r\n 0# here", mlError, "");

  EXPECT_EQ(ReadFile(dir.File("Service.log")),
            cBom + cServiceFormat + "\r\n" +
                "2016-05-03 14:22:10 | INFO | The service has been started.\r\n"
                "2016-05-03 14:22:10 | ERRR | Start failed ESpamdException: gone \r\n 0# here\r\n");
}

TEST(FileMessageHandler, TemplateCases) {
  TempDir dir;
  testing::FixedClock clock(testing::LocalMoment(2024, 1, 2, 3, 4, 5));
  struct Case {
    std::string format, message, exception;
    TMessageLevel level;
    std::string category, line;
  };
  const Case cases[] = {
      {TAbstractStringMessageHandler::cDefaultMessageFormat, "hi", "", mlDetail, "cat",
       "2024-01-02T03:04:05 -- DTAL [cat] hi"},
      {"%MESSAGE%", "", "only the exception", mlError, "", "only the exception"},
      {"%MESSAGE%", "", "", mlError, "", ""},
      {"%DATE% no message", "lost", "still here", mlWarning, "", "2024-01-02 no message still here"},
      {"%MESSAGE%|%MESSAGE%", "a %DATE% b", "", mlDebug, "", "a %DATE% b|a %DATE% b"},
      {"%MESSAGELEVEL%/%date%", "x", "", mlDebug, "", "DBUG/%date%"},
  };
  for (const auto& c : cases) {
    TFileMessageHandler handler;
    handler.SetMessageFormat(c.format);
    EXPECT_EQ(handler.ApplyMessageFormat(c.message, c.exception, c.level, c.category), c.line) << c.format;
  }
}

TEST(FileMessageHandler, StartingAnExistingFile) {
  struct Case {
    TFileMessageHandlerModes mode;
    bool printHeader;
    std::string expected;  // after "old\r\n" was in the file
  };
  const Case cases[] = {
      {fmhmAppend, true, "old\r\nline\r\n"},
      {fmhmAppend, false, "old\r\nline\r\n"},
      {fmhmOverwrite, true, cBom + "%MESSAGE%\r\nline\r\n"},
      {fmhmOverwrite, false, cBom + "line\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("x.log");
    WriteFile(path, "old\r\n");
    // A read-only file is no obstacle to overwriting.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    TFileMessageHandler handler;
    handler.SetMessageFormat("%MESSAGE%");
    handler.SetAppend(c.mode);
    handler.SetPrintHeader(c.printHeader);
    handler.SetFilePath(path);
    handler.SetMessageLevel(mlDebug);
    handler.Write("line", "", mlInformation, "");
    EXPECT_EQ(ReadFile(path), c.expected) << c.mode << c.printHeader;
  }
}

TEST(FileMessageHandler, EmptyExistingFileGetsByteOrderMarkButNoHeaderInAppendMode) {
  TempDir dir;
  WriteFile(dir.File("e.log"), "");
  auto handler = ServiceLog(dir.File("e.log"));
  handler->SetMessageFormat("%MESSAGE%");
  handler->Write("first", "", mlError, "");
  EXPECT_EQ(ReadFile(dir.File("e.log")), cBom + "first\r\n");
}

TEST(FileMessageHandler, PathChangesStartTheNewFileOnce) {
  TempDir dir;
  auto handler = ServiceLog(dir.File("a.log"));
  handler->SetMessageFormat("%MESSAGE%");
  handler->Write("1", "", mlError, "");
  handler->SetFilePath(dir.File("./a.log"));  // the same file, spelled differently
  handler->Write("2", "", mlError, "");
  EXPECT_EQ(ReadFile(dir.File("a.log")), cBom + "%MESSAGE%\r\n1\r\n2\r\n");

  handler->SetFilePath(dir.File("sub/deeper/b.log"));  // missing folders are created
  handler->Write("3", "", mlError, "");
  EXPECT_EQ(ReadFile(dir.File("sub/deeper/b.log")), cBom + "%MESSAGE%\r\n3\r\n");
  EXPECT_EQ(handler->GetFilePath(), dir.File("sub/deeper/b.log"));
}

TEST(FileMessageHandler, RollOverWhenThePathIsSet) {
  TempDir dir;
  const std::string path = dir.File("Service.log");
  WriteFile(path, "previous run");
  std::filesystem::resize_file(path, 1048576);  // exactly the limit
  WriteFile(dir.File("Service.bak0.log"), "older backup");

  TFileMessageHandler handler;
  handler.SetMaxFileSize(0);  // stores 1 megabyte
  EXPECT_EQ(handler.GetMaxFileSize(), 1);
  handler.SetMaxBakFileCount(1);
  handler.SetFilePath(path);

  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(dir.File("Service.bak0.log")), 1048576u);

  // Without backups a roll-over only deletes; a file just below the limit stays.
  WriteFile(dir.File("small.log"), "x");
  WriteFile(dir.File("big.log"), "y");
  std::filesystem::resize_file(dir.File("big.log"), 1048576);
  TFileMessageHandler other;
  other.SetMaxFileSize(1);
  other.SetMaxBakFileCount(-3);
  EXPECT_EQ(other.GetMaxBakFileCount(), 0);
  other.SetFilePath(dir.File("small.log"));
  other.SetFilePath(dir.File("big.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("small.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("big.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("big.bak0.log")));
}

// A service that runs for months with debug lines on: the log rolls over while it is written,
// as soon as a line makes it reach the limit, with the backup names of the roll-over at start.
TEST(FileMessageHandler, AFileReachingItsLimitWhileWrittenRollsOverAndTheNextLineStartsANewOne) {
  TempDir dir;
  const std::string path = dir.File("Service.log");
  WriteFile(dir.File("Service.bak0.log"), "older backup");
  auto handler = ServiceLog(path);
  handler->SetMessageFormat("%MESSAGE%");
  handler->SetMaxFileSize(1);
  const std::string line(100000, 'x');
  for (int i = 0; i < 10; ++i) handler->Write(line, "", mlError, "");  // just below 1 MiB
  EXPECT_EQ(ReadFile(dir.File("Service.bak0.log")), "older backup");
  handler->Write(line, "", mlError, "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(dir.File("Service.bak0.log")), cBom.size() + 11 + 11 * (line.size() + 2));
  handler->Write("next", "", mlError, "");
  EXPECT_EQ(ReadFile(path), cBom + "%MESSAGE%\r\nnext\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("Service.bak1.log")));
}

// What is counted is checked against the file before a roll-over: a log that someone else has
// emptied meanwhile (as a log rotation by copy and truncation does) is simply continued.
TEST(FileMessageHandler, ALogEmptiedBySomeoneElseIsNotRolledOverEarly) {
  TempDir dir;
  const std::string path = dir.File("Service.log");
  auto handler = ServiceLog(path);
  handler->SetMessageFormat("%MESSAGE%");
  handler->SetMaxFileSize(1);
  const std::string line(100000, 'x');
  for (int i = 0; i < 8; ++i) handler->Write(line, "", mlError, "");
  std::filesystem::resize_file(path, 0);
  for (int i = 0; i < 8; ++i) handler->Write(line, "", mlError, "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("Service.bak0.log")));
  EXPECT_EQ(std::filesystem::file_size(path), cBom.size() + 8 * (line.size() + 2));
}

TEST(FileMessageHandler, UnwritableTargetsLoseTheLineQuietly) {
  TempDir dir;
  WriteFile(dir.File("plain-file"), "not a folder");
  std::filesystem::create_directory(dir.File("a-folder.log"));
  // A pipe that nobody reads, on Linux. Windows keeps pipes in a namespace of their own, outside
  // the test's folder (a pipe name there even had its "folder" made at the root of the drive
  // under Wine): there a read-only file of the folder stands for a target that cannot be
  // written.
  std::string unwritable = dir.File("no-reader.log");
  if (platform::cWindows) {
    WriteFile(unwritable, "read-only");
    std::filesystem::permissions(unwritable, std::filesystem::perms::owner_read);
  } else {
    ASSERT_EQ(std::system(("mkfifo '" + unwritable + "'").c_str()), 0);
  }
  for (const std::string& path : {dir.File("plain-file/Service.log"), dir.File("a-folder.log"), unwritable}) {
    auto handler = ServiceLog(path);
    EXPECT_NO_THROW(handler->Write("lost", "", mlError, "")) << path;
  }
  EXPECT_EQ(ReadFile(dir.File("plain-file")), "not a folder");
}

TEST(FileMessageHandler, HugeAndInvalidTextsArriveWhole) {
  TempDir dir;
  auto handler = ServiceLog(dir.File("big.log"));
  handler->SetMessageFormat("%MESSAGE%");
  const std::string huge(8 * 1048576, 'm');
  handler->Write(huge, "", mlError, "");
  handler->Write("bad \xC3( \xFF end", "", mlError, "");
  handler->Write("daemon said \x1B[2J\x1B]0;x\x07", "trace\r\n\tline", mlError, "");  // a terminal's controls
  const std::string content = ReadFile(dir.File("big.log"));
  const std::string expectedTail =
      "\r\nbad \xEF\xBF\xBD( \xEF\xBF\xBD end\r\ndaemon said \\x1b[2J\\x1b]0;x\\x07 trace\r\n\tline\r\n";
  EXPECT_EQ(content.size(), cBom.size() + 11 + huge.size() + expectedTail.size());
  EXPECT_EQ(content.substr(content.size() - expectedTail.size()), expectedTail);
}

TEST(FileMessageHandler, ConcurrentWritersProduceWholeLines) {
  TempDir dir;
  auto handler = ServiceLog(dir.File("t.log"));
  handler->SetMessageFormat("%MESSAGE%");
  handler->SetPrintHeader(false);
  testing::ManagerScope scope;
  TMessageManager::Enregister(handler);
  const std::string a(5000, 'a'), b(5000, 'b');
  auto writer = [](const std::string& text) {
    for (int i = 0; i < 200; ++i) TCommonMessageManager::WriteError(text);
  };
  std::thread first(writer, a), second(writer, b);
  first.join();
  second.join();

  std::string content = ReadFile(dir.File("t.log")).substr(cBom.size());
  int as = 0, bs = 0;
  for (size_t start = 0; start < content.size();) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(start, end - start);
    if (line == a) ++as;
    else if (line == b) ++bs;
    else FAIL() << "mixed line at " << start;
    start = end + 2;
  }
  EXPECT_EQ(as, 200);
  EXPECT_EQ(bs, 200);
}

}  // namespace
}  // namespace qelvar

namespace qelvar {
namespace {

// A file the system will not let anyone delete (append-only attribute: even root is refused)
// stays at the start of an overwriting handler and is continued.
TEST(FileMessageHandler, UndeletableFileIsContinued) {
  TempDir dir;
  const std::string path = dir.File("pinned.log");
  WriteFile(path, "kept\r\n");
  if (std::system(("chattr +a '" + path + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system has no append-only attribute";
  {
    TFileMessageHandler handler;
    handler.SetMessageFormat("%MESSAGE%");
    handler.SetFilePath(path);  // fmhmOverwrite, header on
    handler.SetMessageLevel(mlDebug);
    handler.Write("new", "", mlError, "");
  }
  std::system(("chattr -a '" + path + "'").c_str());
  EXPECT_EQ(ReadFile(path), "kept\r\n%MESSAGE%\r\nnew\r\n");
}

}  // namespace
}  // namespace qelvar
