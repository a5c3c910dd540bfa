#pragma once

#include <cstdint>

namespace qelvar {

struct TSystem {
  // Monotonic milliseconds since an arbitrary start: the tick count of the process-wide clock
  // (platform/Clock.h), so tests can move it. The program's code asks that clock itself, or the
  // clock it was handed; this is its name for callers that know the counter by it.
  static std::uint64_t TickCount();
};

}  // namespace qelvar
