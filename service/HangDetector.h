#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "platform/Process.h"

namespace qelvar {

// The time limit of the liveness PING, in milliseconds.
inline constexpr int kAlivePingTimeout = 5000;
// A daemon that has answered no PING for a whole window (the setting HangDetectionWindowInSeconds,
// kHangWindow by default), while its processes used less processor time than kHangProcessorTime
// in it, has hung.
inline constexpr std::chrono::seconds kHangWindow{60};
inline constexpr std::chrono::milliseconds kHangProcessorTime{500};

// What the supervision knows of one daemon's answers, and the decision whether it has hung.
//
// The liveness PING is sent at most every kPingInterval while the daemon answers, and at every
// tick once one went unanswered: the daemon logs every connection, two lines for each PING, so
// a PING at every tick would fill its log (kPingInterval keeps an idle daemon's log to four of
// the service's lines a minute). A daemon has hung when it has left every PING unanswered for a
// whole window, counted from the first that went unanswered, while its processes used less
// processor time than a threshold in that window: the window is longer than the time limits of
// SpamAssassin's own network tests, so that a daemon whose children all wait for slow DNS
// answers is not taken for hung, and a daemon that is slow because every child works uses
// processor time. A daemon whose processes are all stopped cannot answer again: Stopped says so
// at once.
//
// Plain state on the program's steady clock (milliseconds); no system calls, no locks: the
// supervision feeds it what each tick read, under the controller's guard.
class THangDetector {
 public:
  static constexpr std::chrono::seconds kPingInterval{30};

  // One tick's answer watch of daemon pPid at pNow: asks pPing for a PING when one is due
  // (pPing: whether the daemon answered), records it with the processor time its processes have
  // used by now, and tells whether it has hung (Hung).
  bool Watch(platform::TProcessId pPid, std::uint64_t pNow, const std::function<bool()>& pPing,
             std::optional<std::chrono::milliseconds> pProcessorTime, std::chrono::milliseconds pWindow,
             std::chrono::milliseconds pBusyTime = kHangProcessorTime);

  // Forgets the daemon: the next one is new.
  void Reset() { *this = {}; }
  // Whether this tick asks daemon pPid for a PING: a daemon seen for the first time, one whose
  // last PING went unanswered, or one last asked kPingInterval ago.
  bool PingDue(platform::TProcessId pPid, std::uint64_t pNow) const;
  // One tick's readings of daemon pPid at pNow: whether it answered a PING (std::nullopt: none
  // was sent), and the processor time its processes have used (std::nullopt: not known). A
  // daemon seen for the first time answered its start a moment ago.
  void Record(platform::TProcessId pPid, std::uint64_t pNow, std::optional<bool> pAnswered,
              std::optional<std::chrono::milliseconds> pProcessorTime);
  // Whether the daemon has hung at pNow: every PING unanswered for pWindow, and less than
  // pBusyTime of processor time over the last pWindow.
  bool Hung(std::uint64_t pNow, std::chrono::milliseconds pWindow, std::chrono::milliseconds pBusyTime);
  // Whether a daemon of pProcesses processes, pStopped of them stopped, can never answer again.
  static bool Stopped(int pProcesses, int pStopped) { return pProcesses > 0 && pStopped == pProcesses; }

  // Whether the last PING was answered (true before the first).
  bool LastPingAnswered() const { return fLastPingAnswered; }
  // When the daemon last answered (its start, at first).
  std::uint64_t LastAnswer() const { return fLastAnswer; }

 private:
  platform::TProcessId fPid = platform::cNoProcess;
  std::uint64_t fLastAnswer = 0;
  std::optional<std::uint64_t> fLastPing;
  bool fLastPingAnswered = true;
  // The first PING since the last answer that went unanswered.
  std::optional<std::uint64_t> fFirstUnanswered;
  // The processor time at every tick since the last answer, oldest first.
  std::deque<std::pair<std::uint64_t, std::chrono::milliseconds>> fReadings;
};

}  // namespace qelvar
