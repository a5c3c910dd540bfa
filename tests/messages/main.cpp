#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "messages/Exception.h"
#include "messages/ExceptionLog.h"
#include "platform/Environment.h"

// The test program re-run as a child: "<test binary> --helper=<mode> [executable]" installs the
// crash handler (taking [executable] as the running program's file, for its age) and fails:
// "segv" by a write to an address in the unmapped first page, "terminate" by an exception nobody catches.
namespace {

// Out of line, so that the report's call stack names it.
[[gnu::noinline]] void CrashByBadAddress() {
  // The address is read at run time, so that the compiler cannot drop the write; it is not null,
  // so that the undefined-behaviour sanitizer lets the fault happen.
  volatile std::uintptr_t nowhere = 0x10;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

[[gnu::noinline]] void CrashByUncaughtException() { throw qelvar::EZelException("nobody catches this"); }

int RunHelper(const std::string& mode, int argc, char** argv) {
  if (argc > 2) qelvar::platform::SetModuleOverride(qelvar::platform::TModuleOverride{true, argv[2]});
  qelvar::TExceptionLogUtils::Install();
  if (mode == "segv") CrashByBadAddress();
  if (mode == "terminate") CrashByUncaughtException();
  std::cerr << "unknown helper mode " << mode << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--helper=", 0) == 0) return RunHelper(std::string(argv[1]).substr(9), argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
