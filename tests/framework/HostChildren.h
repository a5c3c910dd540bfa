#pragma once

namespace qelvar::testing {

// The framework's test program re-run as a plain child process for the host's tests (main.cpp):
// one that sleeps until it is ended (at most 600 s) and one that ends at once.
inline constexpr const char* kSleepingChild = "--sleeping-child";
inline constexpr const char* kEndingChild = "--ending-child";

}  // namespace qelvar::testing
