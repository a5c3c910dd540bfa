// The service's test program. Besides the tests it plays a plain child process for the host's
// tests when started with one of the switches of FakePrograms.h; the stand-in daemon and update
// tool are a program of their own (tests/standin).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/Environment.h"
#include "platform/ServiceHost.h"
#include "service/FakePrograms.h"
#include "service/QelvarControl.h"
#include "support/CommandLine.h"
#include "service/NetworkChecks.h"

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
  if (argc >= 3 && std::string(argv[1]) == qelvar::testing::kSlowResolverChild) {
    const bool stop = std::string(argv[2]) == "stop" && argc == 4;
    std::thread([stop, asked = std::string(stop ? argv[3] : "")] {
      if (!stop) return;
      while (!std::filesystem::exists(asked)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      qelvar::platform::RequestServiceStop();
    }).detach();
    const auto result =
        qelvar::CheckInternetNames({"mail.qelvar.test", "rules.qelvar.test"}, stop ? std::chrono::minutes(10) : qelvar::kInternetCheckLimit,
                                   [] { return qelvar::platform::ServiceStopRequested(); });
    const char* names[] = {"reachable", "unreachable", "too slow", "cancelled"};
    std::cout << names[static_cast<int>(result)] << std::endl;
    std::_Exit(0);  // the look-ups still waiting for the resolver are not waited for
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
