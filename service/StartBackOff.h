#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qelvar {

// When the daemon may be started again after starts that failed, or after daemons that ended or
// hung soon after their start. A daemon that cannot run would otherwise be started at every
// tick, for as long as the fault lasts, each start with its diagnostic run and its errors.
//
// The faults in a row make a series: the first is answered at once (the next tick), each further
// one waits twice as long as the one before, from 10 s up to kLongestPause. A daemon that has run
// for kSettled ends the series: its end, whatever the cause, is answered at once again.
//
// Plain state on the program's steady clock (milliseconds, platform::Clock().TickCount()); no
// system calls, no locks: the controller uses it under its guard.
class TStartBackOff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{10'000};
  static constexpr std::chrono::milliseconds kLongestPause{300'000};
  static constexpr std::chrono::milliseconds kSettled{300'000};

  // Whether a start may be made at pNow.
  bool MayStart(std::uint64_t pNow) const { return pNow >= fNextStart; }
  // The earliest moment of the next start.
  std::uint64_t NextStart() const { return fNextStart; }
  // The faults of the series so far.
  int Faults() const { return fFaults; }

  // A start (its whole series of attempts) failed at pNow. Returns the pause before the next.
  std::chrono::milliseconds StartFailed(std::uint64_t pNow);
  // The daemon answered its start at pNow.
  void Started(std::uint64_t pNow);
  // The daemon was found running at pNow: one that has run for kSettled ends the series.
  void Running(std::uint64_t pNow);
  // The daemon was found ended or hung at pNow. Returns the pause before the next start.
  std::chrono::milliseconds Ended(std::uint64_t pNow);

  // The pause after pFaults faults in a row: none after the first, then kFirstPause doubling
  // up to kLongestPause.
  static std::chrono::milliseconds PauseAfter(int pFaults);

 private:
  std::chrono::milliseconds Fault(std::uint64_t pNow);

  int fFaults = 0;
  std::uint64_t fNextStart = 0;
  std::optional<std::uint64_t> fStartedAt;  // the start of the daemon that runs now
};

}  // namespace qelvar
