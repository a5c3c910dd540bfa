// The service's test program. Besides the tests it plays the internet test's child when started
// with the switch of FakePrograms.h; the stand-in daemon and update tool are a program of their
// own (tests/standin).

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
