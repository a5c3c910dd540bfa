/*
 * Holds the process-wide start-up trace. Create builds the trace file's path, registers a file
 * handler with the message manager in place of any earlier one, and sets the active flag. Trace
 * then prefixes each line with the local time and the current indentation and hands it to
 * WriteDebug. The handler and path are shared under gLock, while the active flag and indentation
 * are atomics read without it.
 */
#include "messages/Debug.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "support/Application.h"
#include "messages/MessageManager.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "support/DateTime.h"
#include "platform/ThisProcess.h"
#include "support/StringUtils.h"
#include "support/PathUtils.h"
#include "support/TraceLine.h"

namespace qelvar {
namespace {

constexpr int cMaxIndent = 20;

// Guards only gHandler and gFilePath.
std::mutex gLock;
std::shared_ptr<TFileMessageHandler> gHandler;
std::string gFilePath;
std::atomic<bool> gActive{false};
std::atomic<int> gIndent{0};

std::string LocalClockTime() { return ToLocalTime(platform::Clock().Now()).Time(); }

}  // namespace

std::string TDebug::FileNameSafe(std::string_view pName) {
  std::string name(pName);
  // Control characters and the characters in this set become "_": "a:b?" gives "a_b_".
  for (char& c : name)
    if (static_cast<unsigned char>(c) < ' ' || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  return name;
}

void TDebug::Create(const TCommandLine& pCommandLine) {
  const bool active = pCommandLine.DebugTrace;
  std::string application = TApplication::Title();
  if (application.empty()) application = TApplication::Name();
  application = FileNameSafe(application);
  const std::string path = FromPath(ToPath(platform::CommonAppDataFolder()) / "ZEL Software" / ToPath(application) /
                                    ToPath(application + "-V" + TApplication::FileVersion() + "-DebugLog.txt"));

  auto handler = std::make_shared<TFileMessageHandler>();
  handler->SetPrintHeader(false);
  handler->SetAppend(fmhmAppend);
  handler->SetMaxBakFileCount(0);
  handler->SetFilePath(path);
  handler->SetMessageLevel(active ? mlDebug : mlSilent);
  std::shared_ptr<TFileMessageHandler> previous;
  {
    std::lock_guard lock(gLock);
    // The old handler is swapped out under the lock but deregistered after the lock is released,
    // so gLock is never held while the manager runs.
    previous = std::exchange(gHandler, handler);
    gFilePath = path;
  }
  if (previous) TMessageManager::Deregister(previous);
  TMessageManager::Enregister(handler);
  // The lines of the layers below the message manager come here too.
  SetTraceWriter(&TDebug::Trace);
  gActive = active;
  if (!active) return;

  // Only arguments that contain a blank are quoted.
  const auto quoted = [](const std::string& pText) {
    return pText.find(' ') != std::string::npos ? EnsureQuoted(pText) : pText;
  };
  std::string commandLine = quoted(platform::ModuleFileName());
  for (const auto& argument : pCommandLine.Shown) commandLine += ' ' + quoted(argument);
  Trace("Zel.Debug.TDebug.Create: ACTIVE via CmdLineSwitch");
  Trace(FormatMessage("Application title: %s", TParams{TApplication::Title()}));
  Trace(FormatMessage("Application version: %s %s on %s",
                      TParams{TApplication::FileVersion(), TApplication::Edition(), platform::OperatingSystemName()}));
  Trace(FormatMessage("Command line: %s", TParams{commandLine}));
}

bool TDebug::Active() { return gActive; }

std::string TDebug::FilePath() {
  std::lock_guard lock(gLock);
  return gFilePath;
}

std::shared_ptr<TFileMessageHandler> TDebug::Handler() {
  std::lock_guard lock(gLock);
  return gHandler;
}

void TDebug::Trace(std::string_view pText) {
  if (!gActive) return;
  // Clamped again on read, although Indent already keeps the value in range.
  const int indent = std::clamp(gIndent.load(), 0, cMaxIndent);
  TCommonMessageManager::WriteDebug(LocalClockTime() + " " + std::string(static_cast<std::size_t>(indent), ' ') +
                                    std::string(pText));
}

void TDebug::Indent(int pDelta) {
  int current = gIndent.load();
  // compare_exchange_weak reloads current on failure, so the clamped sum is retried until no other
  // thread changed the value in between: at 19, a delta of +3 stores 20; at 0, -1 stores 0.
  while (!gIndent.compare_exchange_weak(current, std::clamp(current + pDelta, 0, cMaxIndent))) {
  }
}

}  // namespace qelvar
