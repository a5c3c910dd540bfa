#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "MessagesTestSupport.h"
#include "common/TempDir.h"
#include "messages/FileMessageHandler.h"
#include "messages/MessageManager.h"
#include "platform/SystemLog.h"

namespace qelvar {
namespace {

using testing::CapturingHandler;
using testing::ManagerScope;

std::shared_ptr<CapturingHandler> Register(TMessageLevel level) {
  auto handler = std::make_shared<CapturingHandler>(level);
  TMessageManager::Enregister(handler);
  return handler;
}

TEST(MessageManager, HandlerLevelFilter) {
  ManagerScope scope;
  struct Case {
    TMessageLevel handler;
    std::vector<TMessageLevel> shown;
  };
  const Case cases[] = {
      {mlSilent, {}},
      {mlWarning, {mlError, mlWarning}},
      {mlInformation, {mlError, mlWarning, mlInformation}},
      {mlDebug, {mlError, mlWarning, mlInformation, mlDetail, mlDebug}},
  };
  for (const auto& c : cases) {
    TMessageManager::Clear();
    auto handler = Register(c.handler);
    // A silent message is never written by anyone; the filter still has to pass it only to
    // handlers above silent, which is every non-silent handler.
    for (auto level : {mlError, mlWarning, mlInformation, mlDetail, mlDebug}) TMessageManager::Write("m", level);
    std::vector<TMessageLevel> shown;
    for (const auto& entry : handler->Entries()) shown.push_back(entry.level);
    EXPECT_EQ(shown, c.shown) << "handler level " << c.handler;
  }
}

TEST(MessageManager, CategoriesAreMatchedWithoutRegardToCase) {
  ManagerScope scope;
  auto filtered = Register(mlDebug);
  filtered->SetCategories({"Spamd", "Update"});
  auto open = Register(mlDebug);
  for (const char* category : {"SPAMD", "update", "other", ""}) TMessageManager::Write(category, mlError, category);

  std::vector<std::string> seen;
  for (const auto& entry : filtered->Entries()) seen.push_back(entry.category);
  EXPECT_EQ(seen, (std::vector<std::string>{"SPAMD", "update"}));
  EXPECT_EQ(open->Entries().size(), 4u);
}

TEST(MessageManager, OverloadsChooseLevelAndTexts) {
  ManagerScope scope;
  auto handler = Register(mlDebug);
  const std::runtime_error error("disk on fire");

  TMessageManager::Write(error);
  TMessageManager::Write("", error);
  TMessageManager::Write("context", error);
  TMessageManager::Write("n=%d", TParams{7}, mlWarning);
  TMessageManager::Write("n=%d", TParams{8}, error);
  TCommonMessageManager::WriteError("", error);
  TCommonMessageManager::WriteInformation("%s started, %d%%", TParams{"spamd", 100});

  const auto entries = handler->Entries();
  ASSERT_EQ(entries.size(), 7u);
  struct Expected {
    const char* message;
    TMessageLevel level;
  };
  const Expected expected[] = {{"disk on fire", mlDebug}, {"disk on fire", mlDebug}, {"context", mlDebug},
                               {"n=7", mlWarning},        {"n=8", mlDebug},          {"disk on fire", mlError},
                               {"spamd started, 100%", mlInformation}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].message, expected[i].message) << i;
    EXPECT_EQ(entries[i].level, expected[i].level) << i;
  }
  // The plain manager gives the short exception form; the common one the long form.
  EXPECT_EQ(entries[0].exceptionText, "runtime_error: disk on fire");
  EXPECT_EQ(entries[3].exceptionText, "");
  EXPECT_EQ(entries[5].exceptionText.rfind("runtime_error: disk on fire \r\n", 0), 0u) << entries[5].exceptionText;
}

TEST(MessageManager, SystemErrorsCarryTheirCode) {
  const std::system_error error(13, std::system_category(), "open");
  EXPECT_EQ(TMessageManager::GetExceptionText(&error),
            std::string("system_error: ") + error.what() + " Error Code: 13");
  EXPECT_EQ(TMessageManager::GetExceptionText(nullptr), "");
}

// The caller line names the code that wrote the message; a program exception adds the stack
// of the place that raised it.
[[gnu::noinline]] void RaiseDeepInsideTheService() { throw EZelException("daemon gone"); }

TEST(MessageManager, LongExceptionTextShowsCallerAndRaisingStack) {
  ManagerScope scope;
  auto handler = Register(mlDebug);
  try {
    RaiseDeepInsideTheService();
  } catch (const std::exception& error) {
    TCommonMessageManager::WriteError("Start failed", error);
  }
  const std::string text = handler->Entries().at(0).exceptionText;
  const std::string head = "EZelException: daemon gone \r\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  const auto stackStart = text.find("\r\n 0# ", head.size());
  ASSERT_NE(stackStart, std::string::npos) << text;
  const std::string callerLine = text.substr(head.size(), stackStart - head.size());
  EXPECT_NE(callerLine.find("LongExceptionTextShowsCallerAndRaisingStack"), std::string::npos) << text;
  EXPECT_EQ(callerLine.find("MessageManager::"), std::string::npos) << callerLine;
  // After the caller line, on lines of its own: the stack recorded at the throw, innermost first.
  EXPECT_NE(text.find("RaiseDeepInsideTheService", stackStart), std::string::npos) << text;
  EXPECT_EQ(text.find("EZelException::EZelException", stackStart), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(MessageManager, CommonExceptionTextWithoutExceptionIsTheCallerLine) {
  const std::string text = TCommonMessageManager::GetExceptionText(nullptr);
  ASSERT_EQ(text.rfind("\r\n", 0), 0u);
  EXPECT_NE(text.find("CommonExceptionTextWithoutExceptionIsTheCallerLine"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\n", 2), std::string::npos) << "one line only: " << text;
}

TEST(MessageManager, FormatErrorsRaiseBeforeDispatch) {
  ManagerScope scope;
  auto handler = Register(mlDebug);
  const std::runtime_error error("x");
  struct Case {
    const char* format;
    TParams parameters;
  };
  const Case cases[] = {
      {"%d", TParams{"text"}},
      {"%s and %s", TParams{"one"}},
      {"%s", TParams{}},
      {"%d%%", TParams{2.5}},
      {"%q", TParams{1}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(TCommonMessageManager::WriteError(c.format, c.parameters), EFormatError) << c.format;
    EXPECT_THROW(TCommonMessageManager::WriteError(c.format, c.parameters, error), EFormatError) << c.format;
    EXPECT_THROW(TMessageManager::Write(c.format, c.parameters, mlInformation), EFormatError) << c.format;
  }
  EXPECT_TRUE(handler->Entries().empty());
  // Parameters beyond the placeholders are ignored, as printf does.
  TCommonMessageManager::WriteInformation("%s", TParams{"a", "b"});
  EXPECT_EQ(handler->Entries().at(0).message, "a");
}

// Writes a nested message from inside its own output, as the system-log handler does when it
// reports its own failure.
class NestingHandler final : public TAbstractMessageHandler {
 public:
  NestingHandler() { SetMessageLevel(mlDebug); }
  std::vector<std::string> seen;

 protected:
  void DoWrite(const std::string& pMessage, const std::string&, TMessageLevel, const std::string&) override {
    seen.push_back(pMessage);
    if (pMessage == "outer") TCommonMessageManager::WriteDebug("nested");
  }
};

TEST(MessageManager, NestedMessageReachesEveryHandlerIncludingTheWriter) {
  ManagerScope scope;
  auto first = Register(mlDebug);
  auto nesting = std::make_shared<NestingHandler>();
  TMessageManager::Enregister(nesting);
  auto last = Register(mlDebug);

  TCommonMessageManager::WriteInformation("outer");

  EXPECT_EQ(nesting->seen, (std::vector<std::string>{"outer", "nested"}));
  std::vector<std::string> lastSeen;
  for (const auto& entry : last->Entries()) lastSeen.push_back(entry.message);
  EXPECT_EQ(lastSeen, (std::vector<std::string>{"nested", "outer"}));
  EXPECT_EQ(first->Entries().size(), 2u);
}

// A handler on a full disk: every write fails, until the disk has room again.
class FullDiskHandler final : public TAbstractMessageHandler {
 public:
  FullDiskHandler() { SetMessageLevel(mlDebug); }
  std::atomic<bool> full{true};
  std::atomic<int> written{0};

 protected:
  void DoWrite(const std::string&, const std::string&, TMessageLevel, const std::string&) override {
    if (full) throw std::system_error(ENOSPC, std::generic_category(), "write \"Service.log\"");
    ++written;
  }
};

// The system log of the test's own, and the entries it received.
struct SystemLogScope {
  testing::TempDir dir;
  testing::ScopedEnvironment socket{"QELVAR_SYSLOG_SOCKET", dir.File("log")};
  platform::TDatagramReceiver receiver{dir.File("log")};
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    while (auto entry = receiver.Receive(std::chrono::milliseconds(entries.empty() ? 500 : 50))) entries.push_back(*entry);
    return entries;
  }
};

TEST(MessageManager, AHandlerThatCannotWriteLosesTheMessageReportsOnceAndRaisesNothing) {
  ManagerScope scope;
  SystemLogScope systemLog;
  auto before = Register(mlDebug);
  auto full = std::make_shared<FullDiskHandler>();
  TMessageManager::Enregister(full);
  auto after = Register(mlDebug);

  EXPECT_NO_THROW(TCommonMessageManager::WriteInformation("first"));
  try {
    throw std::runtime_error("tick failed");
  } catch (const std::exception& error) {
    EXPECT_NO_THROW(TCommonMessageManager::WriteError("The tick failed.", error));  // an error handler's own report
  }
  std::thread other([] { TCommonMessageManager::WriteError("from another thread"); });
  other.join();
  EXPECT_EQ(before->Entries().size(), 3u);
  EXPECT_EQ(after->Entries().size(), 3u);  // the handlers after the failing one still get every message
  std::vector<std::string> entries = systemLog.Entries();
  ASSERT_EQ(entries.size(), 1u);  // one report for the whole streak
  EXPECT_NE(entries[0].find("No space left on device"), std::string::npos) << entries[0];

  // Once it writes again, a new failure is a new streak and is reported again.
  full->full = false;
  TCommonMessageManager::WriteInformation("room again");
  full->full = true;
  TCommonMessageManager::WriteInformation("full again");
  TCommonMessageManager::WriteInformation("still full");
  EXPECT_EQ(full->written, 1);
  EXPECT_EQ(systemLog.Entries().size(), 1u);
}

TEST(MessageManager, TheLogFileOnAFullDeviceCostsItsLinesOnly) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ManagerScope scope;
  SystemLogScope systemLog;
  auto file = std::make_shared<TFileMessageHandler>();
  file->SetAppend(fmhmAppend);  // never deletes what it finds
  file->SetFilePath("/dev/full");
  file->SetMessageLevel(mlInformation);
  TMessageManager::Enregister(file);
  auto after = Register(mlInformation);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(TCommonMessageManager::WriteError("The supervision tick failed."));
  EXPECT_EQ(after->Entries().size(), 3u);
  EXPECT_EQ(systemLog.Entries().size(), 1u);
}

TEST(MessageManager, RegistrationOrderAndDuplicates) {
  ManagerScope scope;
  auto handler = Register(mlDebug);
  TMessageManager::Enregister(handler);
  TMessageManager::Write("twice", mlError);
  EXPECT_EQ(handler->Entries().size(), 2u);
  TMessageManager::Deregister(handler);
  TMessageManager::Write("once", mlError);
  EXPECT_EQ(handler->Entries().size(), 3u);
  TMessageManager::Clear();
  TMessageManager::Write("dropped", mlError);  // no handler: silently dropped
  EXPECT_EQ(handler->Entries().size(), 3u);
}

TEST(MessageManager, ChangesFromOtherThreadsWaitForTheMainThread) {
  ManagerScope scope;
  auto handler = Register(mlInformation);
  std::thread worker([] {
    TMessageManager::OverwriteMessageLevel(mlDebug);
    TMessageManager::OverwriteCategories({"spamd"});
  });
  worker.join();
  EXPECT_EQ(handler->GetMessageLevel(), mlInformation);
  EXPECT_TRUE(handler->GetCategories().empty());

  EXPECT_EQ(TMessageManager::ProcessQueuedCalls(), 2u);
  EXPECT_EQ(handler->GetMessageLevel(), mlDebug);
  EXPECT_EQ(handler->GetCategories(), (TStringList{"spamd"}));

  // On the main thread the change is immediate.
  TMessageManager::OverwriteMessageLevel(mlWarning);
  EXPECT_EQ(handler->GetMessageLevel(), mlWarning);
  EXPECT_EQ(TMessageManager::ProcessQueuedCalls(), 0u);
}

}  // namespace
}  // namespace qelvar
