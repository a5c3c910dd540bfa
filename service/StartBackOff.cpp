/*
 * Turns consecutive start faults into a growing pause. Each failed start or ended daemon adds a
 * fault and sets fNextStart to now plus PauseAfter; a successful start clears fNextStart, and
 * Running ends the series once the daemon has run kSettled.
 */
#include "service/StartBackOff.h"

#include <algorithm>

namespace qelvar {

std::chrono::milliseconds TStartBackOff::PauseAfter(int pFaults) {
  if (pFaults <= 1) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = kFirstPause;
  // Example: 4 faults give 10 s doubled twice, 40 s; doubling stops at kLongestPause.
  for (int fault = 2; fault < pFaults && pause < kLongestPause; ++fault) pause *= 2;
  return std::min(pause, kLongestPause);
}

std::chrono::milliseconds TStartBackOff::Fault(std::uint64_t pNow) {
  ++fFaults;
  const std::chrono::milliseconds pause = PauseAfter(fFaults);
  fNextStart = pNow + static_cast<std::uint64_t>(pause.count());
  return pause;
}

std::chrono::milliseconds TStartBackOff::StartFailed(std::uint64_t pNow) {
  fStartedAt.reset();
  return Fault(pNow);
}

void TStartBackOff::Started(std::uint64_t pNow) {
  fStartedAt = pNow;
  fNextStart = 0;
}

void TStartBackOff::Running(std::uint64_t pNow) {
  if (fStartedAt && pNow - *fStartedAt >= static_cast<std::uint64_t>(kSettled.count())) fFaults = 0;
}

std::chrono::milliseconds TStartBackOff::Ended(std::uint64_t pNow) {
  // Checked first, so a daemon that ran kSettled resets the count and its end gets no pause.
  Running(pNow);
  fStartedAt.reset();
  return Fault(pNow);
}

}  // namespace qelvar
