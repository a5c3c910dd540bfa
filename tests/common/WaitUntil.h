#pragma once

#include <chrono>
#include <functional>

namespace qelvar::testing {

// Polls pCondition in real time until it holds or pLimit has passed; its last answer. Tests wait
// for what they expect with a generous limit instead of sleeping a fixed time.
bool WaitUntil(const std::function<bool()>& pCondition, std::chrono::milliseconds pLimit = std::chrono::seconds(60));

}  // namespace qelvar::testing
