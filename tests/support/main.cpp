// The support test program. Besides the tests it plays the child of PasswordHidingChild.h.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "PasswordHidingChild.h"
#include "platform/Environment.h"
#include "support/CommandLine.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == qelvar::testing::kPasswordHidingChild) {
    qelvar::HidePasswordArguments(argc, argv);
    for (const std::string& argument : qelvar::platform::CommandLineArguments()) std::cout << argument << "\n";
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
