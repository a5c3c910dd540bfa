#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "MessagesTestSupport.h"
#include "common/TempDir.h"
#include "support/Application.h"
#include "messages/EventLogMessageHandler.h"
#include "messages/Exception.h"
#include "messages/WindowsEventLog.h"
#include "platform/System.h"
#include "platform/SystemError.h"
#include "platform/SystemLog.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::CapturingHandler;
using testing::ManagerScope;
using testing::ScopedEnvironment;
using testing::TempDir;

// A system log of the test's own: a datagram socket in a temporary folder, named by
// QELVAR_SYSLOG_SOCKET, with the application named "qelvar" and titled "Velmoor".
class SystemLogTest : public ::testing::Test {
 protected:
  SystemLogTest()
      : fReceiver(std::make_unique<platform::TDatagramReceiver>(fDir.File("log"))),
        fSocket("QELVAR_SYSLOG_SOCKET", fDir.File("log")) {
    TApplication::SetName("qelvar");
    TApplication::SetTitle("Velmoor");
    TMessageManager::Enregister(fDebug);
  }
  ~SystemLogTest() override {
    TApplication::ResetName();
    TApplication::SetTitle("");
  }

  struct Entry {
    int priority = -1;
    std::string identifier;
    int eventId = -1;
    std::string text;
  };
  // The next entry, parsed from "<PRI>Mmm dd hh:mm:ss ident[pid]: [EventID=n] text".
  std::optional<Entry> Next(std::chrono::milliseconds wait = 2000ms) {
    auto datagram = fReceiver->Receive(wait);
    if (!datagram) return std::nullopt;
    const char* form = R"(^<(\d+)>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d ([^ \[]+)\[\d+\]: \[EventID=(\d+)\] )";
    const std::string head = RegexGroup(form, *datagram, 0);
    EXPECT_FALSE(head.empty()) << *datagram;
    if (head.empty()) return Entry{};
    return Entry{std::stoi(RegexGroup(form, head, 1)), RegexGroup(form, head, 2), std::stoi(RegexGroup(form, head, 3)),
                 datagram->substr(head.size())};
  }

  TempDir fDir;
  std::unique_ptr<platform::TDatagramReceiver> fReceiver;
  ScopedEnvironment fSocket;
  ManagerScope fManager;
  std::shared_ptr<CapturingHandler> fDebug = std::make_shared<CapturingHandler>(mlDebug);
};

std::shared_ptr<TEventLogMessageHandler> ServiceHandler() {
  auto handler = std::make_shared<TEventLogMessageHandler>();
  handler->SetEventSourceName("");  // the service's account name, empty: the title
  handler->SetMessageLevel(mlInformation);
  TMessageManager::Enregister(handler);
  return handler;
}

TEST_F(SystemLogTest, ServiceMessagesBecomeEntriesUnderTheTitle) {
  auto handler = ServiceHandler();
  EXPECT_EQ(handler->EventSourceName(), "Velmoor");
  EXPECT_EQ(handler->EventLog().LogName(), "Application");  // empty LogName

  try {
    throw EZelException("daemon gone");
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError("Start failed", error);
  }
  auto entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->priority, 3 * 8 + 3);  // daemon.err
  EXPECT_EQ(entry->identifier, "Velmoor");
  EXPECT_EQ(entry->text.rfind("Start failed EZelException: daemon gone \r\n", 0), 0u) << entry->text;
  EXPECT_NE(entry->text.find("ServiceMessagesBecomeEntriesUnderTheTitle"), std::string::npos);

  TCommonMessageManager::WriteDebug("never in the system log");
  TCommonMessageManager::WriteDetail("nor this");
  TCommonMessageManager::WriteInformation("%d chars", TParams{7});
  entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "7 chars");

  TCommonMessageManager::WriteWarning("the daemon said \x1B[31mred\r\nsecond line");
  entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "the daemon said \\x1b[31mred\r\nsecond line");
}

TEST_F(SystemLogTest, LevelsMapToSeveritiesAndLengthToEventId) {
  auto handler = ServiceHandler();
  handler->SetMessageLevel(mlDebug);
  struct Case {
    TMessageLevel level;
    std::string text;
    int priority;
    int eventId;
  };
  const Case cases[] = {
      {mlError, std::string(57, 'e'), 27, 57},
      {mlWarning, "w", 28, 1},
      {mlInformation, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", 30, 8},  // UTF-16 code units, not bytes
      {mlDetail, "d", 30, 1},
      {mlDebug, "", 30, 0},
      {mlError, std::string(65540, 'x'), 27, 4},  // modulo 65536, and a long text still arrives
  };
  for (const auto& c : cases) {
    TMessageManager::Write(c.text, c.level);
    auto entry = Next();
    ASSERT_TRUE(entry) << c.text.size();
    EXPECT_EQ(entry->priority, c.priority) << c.text.size();
    EXPECT_EQ(entry->eventId, c.eventId) << c.text.size();
    if (c.text.size() < 1000) {
      EXPECT_EQ(entry->text, c.text);
    }
  }
}

TEST_F(SystemLogTest, OverlongTextsAreCutToOneDatagram) {
  TZELEventLog writer("Application", "Velmoor");
  std::string text(3 * 1048576, 'x');
  text[TZELEventLog::cMaxDatagram - 60] = '\xC3';  // a two-byte character near the cut
  text[TZELEventLog::cMaxDatagram - 59] = '\xBC';
  EXPECT_TRUE(writer.WriteError(text));
  auto datagram = fReceiver->Receive(2000ms);
  ASSERT_TRUE(datagram);
  EXPECT_LE(datagram->size(), TZELEventLog::cMaxDatagram);
  EXPECT_GT(datagram->size(), TZELEventLog::cMaxDatagram - 100);
  EXPECT_NE((static_cast<unsigned char>(datagram->back()) & 0xC0), 0xC0u) << "no character cut in half";
}

TEST_F(SystemLogTest, MissingSocketIsADebugMessageNeverAnError) {
  fReceiver.reset();  // the socket is gone
  auto handler = ServiceHandler();
  // The system's own text for a missing file (ENOENT and ERROR_FILE_NOT_FOUND are both 2; Wine
  // words it otherwise than Windows does).
  const std::string missing = std::error_code(2, platform::SystemErrorCategory()).message();
  EXPECT_TRUE(fDebug->Contains("Could not register Event source for Windows Eventlog: " + missing));

  // Even at debug level, where the handler sees its own failure reports, nothing recurses.
  handler->SetMessageLevel(mlDebug);
  EXPECT_NO_THROW(TCommonMessageManager::WriteError("lost for the system log"));
  EXPECT_TRUE(fDebug->Contains("lost for the system log"));
  EXPECT_NO_THROW(EXPECT_FALSE(TWindowsEventLog::LogError("direct", eltError, 0, "Velmoor")));

  // The log comes back: the next entry reopens the source.
  fReceiver = std::make_unique<platform::TDatagramReceiver>(fDir.File("log"));
  TCommonMessageManager::WriteWarning("back again");
  auto entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "back again");
}

TEST_F(SystemLogTest, RestartedLogDaemonIsReconnected) {
  TZELEventLog writer("Application", "Velmoor");
  EXPECT_TRUE(writer.WriteInformation("before"));
  ASSERT_TRUE(Next());
  fReceiver.reset();
  fReceiver = std::make_unique<platform::TDatagramReceiver>(fDir.File("log"));
  EXPECT_TRUE(writer.WriteInformation("after"));
  auto entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "after");
  EXPECT_EQ(writer.EventSourceName(), "Velmoor");
}

TEST_F(SystemLogTest, FullSocketDropsEntriesWithoutWaiting) {
  TZELEventLog writer("Application", "Velmoor");
  const std::string text(4000, 'f');
  int refused = 0;
  for (int i = 0; i < 2000 && refused == 0; ++i)
    if (!writer.WriteInformation(text)) ++refused;  // nobody reads: the queue fills up
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(fDebug->Contains("Could not Create Event"));
}

TEST_F(SystemLogTest, DirectErrorPathKeepsOrReplacesItsWriter) {
  TempDir other;
  platform::TDatagramReceiver second(other.File("log"));

  EXPECT_TRUE(TWindowsEventLog::LogError("  first  ", eltError, 70000, "Velmoor"));
  auto entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "first");
  EXPECT_EQ(entry->eventId, 70000 - 65536);

  // The socket setting changes, but the same source (in another case) keeps the old writer...
  ScopedEnvironment moved("QELVAR_SYSLOG_SOCKET", other.File("log"));
  EXPECT_TRUE(TWindowsEventLog::LogError("same writer", eltWarning, 0, "VELMOOR"));
  entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "same writer");
  EXPECT_EQ(entry->priority, 28);

  // ...and another source gets a new one; an empty source is the application name.
  EXPECT_TRUE(TWindowsEventLog::LogError("new writer", eltError, 0, "", true));
  auto datagram = second.Receive(2000ms);
  ASSERT_TRUE(datagram);
  EXPECT_NE(datagram->find(" qelvar["), std::string::npos) << *datagram;
  EXPECT_NE(datagram->find("new writer\r\n\r\nCall Stack: \r\n 0# "), std::string::npos) << *datagram;
  EXPECT_NE(datagram->find("DirectErrorPathKeepsOrReplacesItsWriter"), std::string::npos) << *datagram;
  EXPECT_EQ(datagram->find("TWindowsEventLog"), std::string::npos) << *datagram;
}

TEST_F(SystemLogTest, SourceRules) {
  // No source and no application name: a log that is not registered (Windows registers
  // "Application" itself) cannot be created.
  TApplication::SetName("");
  try {
    TZELEventLog writer("Qelvar test log without registration");
    FAIL() << "expected an error";
  } catch (const EZelEventLogException& error) {
    EXPECT_STREQ(error.what(), "Zel.WindowsEventLog: TEventLog.CreateEventLog: Source has to be set");
  }
  TApplication::SetName("qelvar");

  // A writer without a source uses the application name; an empty new name means the title.
  TZELEventLog writer("Application");
  EXPECT_EQ(writer.EventSourceName(), "qelvar");
  writer.SetEventSourceName("Odd source:[x]");
  EXPECT_TRUE(writer.WriteWarning("w"));
  auto entry = Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->identifier, "Odd_source__x_");  // kept one syslog word
  writer.SetEventSourceName("");
  EXPECT_EQ(writer.EventSourceName(), "Velmoor");

  TWindowsEventLog::InstallRegisterEventLog("");
  EXPECT_TRUE(fDebug->Contains("Event source for Velmoor has been registered successfully during installation."));
}

}  // namespace
}  // namespace qelvar
