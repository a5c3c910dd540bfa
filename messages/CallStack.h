#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qelvar {

// The return addresses of one thread's call stack at one moment. Capturing is cheap (no
// names are looked up); the text lines are produced only when asked for, with function, source
// file and line where the binary's debug information has them.
// A captured stack may be copied and read from any thread.
class TCallStack {
 public:
  TCallStack() = default;

  // The calling thread's stack, without the frames of Capture itself and `pSkip` more frames of
  // the caller's, at most `pMaxDepth` frames.
  static TCallStack Capture(std::size_t pSkip = 0, std::size_t pMaxDepth = 128);

  bool Empty() const { return fFrames.empty(); }
  // The return addresses, innermost first.
  const std::vector<const void*>& Frames() const { return fFrames; }
  std::size_t Size() const { return fFrames.size(); }

  // One line per frame, innermost first: " 0# function at file:line". Frames without a name
  // show their address.
  std::vector<std::string> Lines() const;

  // The frames outside the program's message and system-log writers (the part of the stack
  // that tells where a message came from), one line each, at most `pMaxLines`.
  std::vector<std::string> CallerLines(std::size_t pMaxLines) const;
  // The first of those frames, without its number ("function at file:line"); empty when none.
  std::string CallerLine() const;

 private:
  std::size_t FirstCallerFrame() const;
  std::vector<const void*> fFrames;
};

}  // namespace qelvar
