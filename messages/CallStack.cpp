#include "messages/CallStack.h"

#include <fmt/format.h>

#include <array>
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

TCallStack TCallStack::Capture(std::size_t pSkip, std::size_t pMaxDepth) {
  TCallStack result;
  // One more frame to skip: this function's own.
  boost::stacktrace::stacktrace stack(pSkip + 1, pMaxDepth);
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
