// The service's test program. Besides the tests it plays a plain child process for the host's
// tests when started with one of the switches of FakePrograms.h; the stand-in daemon and update
// tool are a program of their own (tests/standin).

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "platform/Environment.h"
#include "service/FakePrograms.h"
#include "support/CommandLine.h"

int main(int argc, char** argv) {
  // A child for the host's tests: one that runs until it is ended, and one that ends at once.
  if (argc == 2 && std::string(argv[1]) == qelvar::testing::kSleepingChild) {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == qelvar::testing::kEndingChild) return 0;
  if (argc >= 2 && std::string(argv[1]) == qelvar::testing::kPasswordHidingChild) {
    qelvar::HidePasswordArguments(argc, argv);
    for (const std::string& argument : qelvar::platform::CommandLineArguments()) std::cout << argument << "\n";
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
