// An administrator edits "Service.config" and "SpamD.config" while the service runs, just before
// one of the moments at which the service writes them itself (the files were last read at the
// tick before): the edit must survive that write, and the stop's after it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/ControlFixture.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using namespace std::chrono_literals;

// Sets the text of one element as an editor does ("sed -i"): the rest of the file stays byte for
// byte, and the new file takes the old one's place at once (written beside it, then renamed).
void EditSetting(const fs::path& pFile, const std::string& pName, const std::string& pValue) {
  std::string text = ReadFile(pFile);
  const std::string open = "<" + pName + ">";
  const auto begin = text.find(open);
  if (begin == std::string::npos) {
    text.insert(text.rfind("</"), open + pValue + "</" + pName + ">\n");
  } else {
    const auto end = text.find("</" + pName + ">", begin);
    text.replace(begin + open.size(), end - begin - open.size(), pValue);
  }
  const fs::path edited = pFile.string() + ".edited";
  testing::WriteFile(edited, text);
  fs::rename(edited, pFile);
}

// Runs an action once, on the thread that writes it, when a message with the text is written:
// to edit the files at a moment the service reaches only from inside one of its steps.
class ActOnMessage final : public TAbstractMessageHandler {
 public:
  ActOnMessage(std::string pText, std::function<void()> pAction) : fText(std::move(pText)), fAction(std::move(pAction)) {
    SetMessageLevel(mlDebug);
  }

 protected:
  void DoWrite(const std::string& pMessage, const std::string&, TMessageLevel, const std::string&) override {
    if (fDone || pMessage.find(fText) == std::string::npos) return;
    fDone = true;
    fAction();
  }

 private:
  std::string fText;
  std::function<void()> fAction;
  bool fDone = false;
};

enum class TMoment { mStop, mDaemonStart, mDaemonReplaced, mRulesUpdateEnd };

class EditedSettings : public testing::ControlTest, public ::testing::WithParamInterface<TMoment> {
 protected:
  void TearDown() override {
    if (fHook) TMessageManager::Deregister(fHook);
    ControlTest::TearDown();
  }
  void EditAt(const std::string& pMessage) {
    fHook = std::make_shared<ActOnMessage>(pMessage, [this] { Edit(); });
    TMessageManager::Enregister(fHook);
  }
  void Edit() {
    if (fEdited) return;
    fEdited = true;
    fLastStartWhenEdited = LastSpamdStart();
    EditSetting(ServiceFile(), "NumberOfLogsKept", "7");
    EditSetting(DaemonFile(), "MaxChildren", "9");
  }
  fs::path ServiceFile() const { return folder.AppData() / "Service.config"; }
  fs::path DaemonFile() const { return folder.AppData() / "SpamD.config"; }
  std::string LastSpamdStart() const {
    const std::string text = ReadFile(ServiceFile());
    const auto begin = text.find("<LastSpamdStart>");
    return begin == std::string::npos ? std::string() : text.substr(begin, text.find('<', begin + 1) - begin);
  }
  void ExpectTheEdit() {
    EXPECT_THAT(ReadFile(ServiceFile()), HasSubstr("<NumberOfLogsKept>7</NumberOfLogsKept>"));
    EXPECT_THAT(ReadFile(DaemonFile()), HasSubstr("<MaxChildren>9</MaxChildren>"));
  }

  bool fEdited = false;
  std::string fLastStartWhenEdited;
  std::shared_ptr<ActOnMessage> fHook;
};

TEST_P(EditedSettings, SurviveTheServicesOwnWrites) {
  bool daemonStarted = false;  // after the edit, so that the service had a value of its own to write
  switch (GetParam()) {
    case TMoment::mStop:
      ASSERT_TRUE(control->Start());
      control->DoWork();
      Edit();
      break;
    case TMoment::mDaemonStart:
      // The 2 s pause after the daemon's launch: before it answers and its start is recorded.
      onPause = [this](std::chrono::milliseconds pPause) {
        if (pPause == 2000ms) Edit();
      };
      ASSERT_TRUE(control->Start());
      daemonStarted = true;
      break;
    case TMoment::mDaemonReplaced: {
      ASSERT_TRUE(control->Start());
      control->DoWork();
      EditAt("was terminated unexpectedly");
      ASSERT_EQ(TProcess::Terminate(control->GetSpamd().Pid()), 0u);
      control->DoWork();
      ASSERT_TRUE(folder.DaemonAnswers());
      daemonStarted = true;
      break;
    }
    case TMoment::mRulesUpdateEnd:
      folder.WriteServiceConfig({{"AutoUpdateRules", "True"}});
      folder.SetUpdateMode("exit 1 nothing new");
      EditAt("sa-update exit code is:");
      ASSERT_TRUE(control->Start());
      control->WaitForRulesUpdates();
      ASSERT_EQ(folder.UpdateRuns(), 1);
      break;
  }
  ASSERT_TRUE(fEdited);
  ExpectTheEdit();
  if (daemonStarted) {
    EXPECT_NE(LastSpamdStart(), fLastStartWhenEdited);
  }
  control->Stop();
  ExpectTheEdit();
}

INSTANTIATE_TEST_SUITE_P(AtTheStop, EditedSettings, ::testing::Values(TMoment::mStop));
INSTANTIATE_TEST_SUITE_P(DuringADaemonStart, EditedSettings, ::testing::Values(TMoment::mDaemonStart));
INSTANTIATE_TEST_SUITE_P(WhenADaemonThatEndedIsReplaced, EditedSettings, ::testing::Values(TMoment::mDaemonReplaced));
INSTANTIATE_TEST_SUITE_P(AtTheEndOfARulesUpdate, EditedSettings, ::testing::Values(TMoment::mRulesUpdateEnd));

// Settings saved by an editor in Latin-1 under a UTF-8 declaration: what the bytes mean is not
// guessed. Both files stay byte for byte as they were saved, through ticks, a restart and the
// stop; the settings read last stay in force (no proxy whose password has changed, no daemon log
// under a changed name); and each file is told once, with the line of its first such byte.
class EncodingTest : public testing::ControlTest {};

TEST_F(EncodingTest, SettingsThatWouldNeedAGuessAreRefusedAndLeftAsTheyAre) {
  ASSERT_TRUE(control->Start());
  const std::string syslog = control->GetSpamd().Options().SysLog;
  folder.WriteServiceConfig({{"ProxyURL", "http://mail:p\xFCss@proxy.example:3128"}});
  folder.WriteSpamdConfig({{"SysLog", folder.Root().string() + "/Sp\xE4mD.log"}});
  const fs::path files[] = {folder.AppData() / "Service.config", folder.AppData() / "SpamD.config"};
  const std::string saved[] = {ReadFile(files[0]), ReadFile(files[1])};

  control->DoWork();
  control->DoWork();
  control->RestartSpamd();
  ASSERT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(control->Options().ProxyURL, "");
  EXPECT_EQ(control->GetSpamd().Options().SysLog, syslog);
  control->Stop();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadFile(files[i]), saved[i]);
    // The fourth line holds the value (the declaration, the root, one setting before it).
    EXPECT_EQ(testing::CountOf(Messages(mlError), files[i].string() + "\" has not been read: the byte 0x"), 1) << All();
    EXPECT_THAT(Messages(mlError), HasSubstr(" is not UTF-8 at line 4, column "));
  }
}

}  // namespace
}  // namespace qelvar
