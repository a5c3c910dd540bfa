#pragma once

#include <string>
#include <vector>

#include "platform/Process.h"

namespace qelvar::testing {

// A program of the machine run to its end, its output kept.
struct TToolRun {
  bool started = false;
  platform::TExitStatus status;
  std::string output;
  std::string error;
};
TToolRun RunTool(const std::string& pProgram, const std::vector<std::string>& pArguments, std::uint32_t pTimeLimitMs = 180000);

}  // namespace qelvar::testing
