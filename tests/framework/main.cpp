// The framework's test program. Besides the tests it plays a plain child process for the host's
// tests when started with one of the switches of HostChildren.h.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "HostChildren.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == qelvar::testing::kSleepingChild) {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == qelvar::testing::kEndingChild) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
