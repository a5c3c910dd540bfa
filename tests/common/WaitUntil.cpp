/*
 * Checks pCondition every 20 ms by the steady clock until the deadline, then once more, so a zero
 * limit still asks once.
 */
#include "common/WaitUntil.h"

#include <thread>

namespace qelvar::testing {

bool WaitUntil(const std::function<bool()>& pCondition, std::chrono::milliseconds pLimit) {
  const auto deadline = std::chrono::steady_clock::now() + pLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pCondition();
}

}  // namespace qelvar::testing
