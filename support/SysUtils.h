#pragma once

#include <cstdint>

namespace qelvar {

struct TSystem {
  // Monotonic milliseconds since an arbitrary start; every time limit is measured with it.
  // Comes from the process-wide clock, so tests can move it.
  static std::uint64_t TickCount();
};

}  // namespace qelvar
