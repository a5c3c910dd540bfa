/*
 * Runs a program with its output and error captured and waits up to pTimeLimitMs for both to be
 * drained. A program still running after that is killed together with its process group. The exit
 * status and the captured text are then returned; started stays false when the spawn fails.
 */
#include "ToolRunner.h"

namespace qelvar::testing {

TToolRun RunTool(const std::string& pProgram, const std::vector<std::string>& pArguments, std::uint32_t pTimeLimitMs) {
  TToolRun run;
  platform::TSpawnRequest request;
  request.program = pProgram;
  request.arguments = pArguments;
  request.captureOutput = request.captureError = true;
  // Its own process group lets KillGroup also reach any children the tool started.
  request.ownGroup = true;
  platform::TSpawnedProcess process;
  if (platform::Spawn(request, process) != 0) return run;
  run.started = true;
  const platform::TCapturedOutput output = platform::DrainOutput(process.output, process.error, pTimeLimitMs);
  // complete false means the time limit ran out before the output ended.
  if (!output.complete) platform::KillGroup(process.handle);
  // Waiting after the kill ensures the status read next is final.
  platform::WaitForExit(process.handle, platform::cInfinite);
  run.status = platform::QueryExitStatus(process.handle);
  run.output = output.output;
  run.error = output.error;
  return run;
}

}  // namespace qelvar::testing
