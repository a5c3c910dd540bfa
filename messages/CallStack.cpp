#include "messages/CallStack.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <boost/stacktrace.hpp>
#include <string_view>

namespace qelvar {
namespace {

// Frames that belong to the writers of messages, not to the code that wrote the message.
// Source files are checked first; names cover binaries without line information.
constexpr std::array<std::string_view, 6> cWriterSourceFiles = {
    "messages/CallStack.cpp",      "messages/MessageManager.cpp",     "messages/WindowsEventLog.cpp",
    "messages/MessageHandler.cpp", "messages/EventLogMessageHandler.cpp", "messages/Debug.cpp",
};
constexpr std::array<std::string_view, 7> cWriterNames = {
    "boost::stacktrace::",        "qelvar::TCallStack::",   "qelvar::TMessageManager::",
    "qelvar::TCommonMessageManager::", "qelvar::TWindowsEventLog::", "qelvar::TZELEventLog::",
    "qelvar::TDebug::",
};

bool IsWriterFrame(const boost::stacktrace::frame& frame) {
  const std::string file = frame.source_file();
  for (auto source : cWriterSourceFiles)
    if (std::string_view(file).ends_with(source)) return true;
  if (!file.empty() && file.find("boost/stacktrace") == std::string::npos) return false;
  const std::string name = frame.name();
  for (auto prefix : cWriterNames)
    if (name.find(prefix) != std::string::npos) return true;
  return file.find("boost/stacktrace") != std::string::npos;
}

std::string Describe(const boost::stacktrace::frame& frame) {
  std::string text = boost::stacktrace::to_string(frame);
  return text.empty() ? fmt::format("{}", frame.address()) : text;
}

}  // namespace

namespace {

// How many frames a capture made like Capture's own holds before the frame of the function that
// asked for it, the capturing function's own included. Boost's collectors differ (the unwinder of
// Linux leaves its own frames out, the Windows one keeps one more): a probe measures it once, by
// the address it returns to.
[[gnu::noinline]] std::size_t FramesBeforeTheCaller(const void* pReturnTo) {
  boost::stacktrace::stacktrace stack(0, 16);
  const auto target = reinterpret_cast<std::uintptr_t>(pReturnTo);
  for (std::size_t index = 0; index < stack.size(); ++index) {
    const auto address = reinterpret_cast<std::uintptr_t>(stack[index].address());
    // A collector may give the return address or the call instruction just before it.
    if (address <= target && target - address < 8) return index;
  }
  return 1;  // not found: no frames of the collector's own, as with the unwinder
}

[[gnu::noinline]] std::size_t Probe() { return FramesBeforeTheCaller(__builtin_return_address(0)); }

}  // namespace

TCallStack TCallStack::Capture(std::size_t pSkip, std::size_t pMaxDepth) {
  static const std::size_t ownFrames = Probe();
  TCallStack result;
  // The frames of the capture itself are skipped besides the ones the caller asked for.
  boost::stacktrace::stacktrace stack(pSkip + ownFrames, pMaxDepth);
  result.fFrames.reserve(stack.size());
  for (const auto& frame : stack) result.fFrames.push_back(frame.address());
  return result;
}

std::vector<std::string> TCallStack::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(fFrames.size());
  for (std::size_t index = 0; index < fFrames.size(); ++index)
    lines.push_back(fmt::format("{:2}# {}", index, Describe(boost::stacktrace::frame(fFrames[index]))));
  return lines;
}

std::size_t TCallStack::FirstCallerFrame() const {
  std::size_t index = 0;
  while (index < fFrames.size() && IsWriterFrame(boost::stacktrace::frame(fFrames[index]))) ++index;
  return index;
}

std::string TCallStack::CallerLine() const {
  const std::size_t index = FirstCallerFrame();
  return index < fFrames.size() ? Describe(boost::stacktrace::frame(fFrames[index])) : std::string();
}

std::vector<std::string> TCallStack::CallerLines(std::size_t pMaxLines) const {
  std::vector<std::string> lines;
  std::size_t index = FirstCallerFrame();
  for (std::size_t number = 0; index < fFrames.size() && lines.size() < pMaxLines; ++index, ++number)
    lines.push_back(fmt::format("{:2}# {}", number, Describe(boost::stacktrace::frame(fFrames[index]))));
  return lines;
}

}  // namespace qelvar
