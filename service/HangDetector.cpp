/*
 * Decides, from what each supervision tick feeds it, whether one daemon has hung. Watch is the
 * tick's only entry: PingDue chooses whether to send a PING, Record folds the answer and the
 * processor reading into the state, and Hung judges that state.
 */
#include "service/HangDetector.h"

namespace qelvar {

bool THangDetector::Watch(platform::TProcessId pPid, std::uint64_t pNow, const std::function<bool()>& pPing,
                          std::optional<std::chrono::milliseconds> pProcessorTime, std::chrono::milliseconds pWindow,
                          std::chrono::milliseconds pBusyTime) {
  std::optional<bool> answered;
  // With no PING due, answered stays std::nullopt, so Record keeps the last answer and only adds
  // the processor reading.
  if (PingDue(pPid, pNow)) answered = pPing();
  Record(pPid, pNow, answered, pProcessorTime);
  return Hung(pNow, pWindow, pBusyTime);
}

bool THangDetector::PingDue(platform::TProcessId pPid, std::uint64_t pNow) const {
  // A new daemon, one never asked, or one whose last PING failed is asked at every tick; otherwise
  // every 30000 ms, so a PING at 10000 is repeated from 40000.
  if (pPid != fPid || !fLastPing || !fLastPingAnswered) return true;
  return pNow - *fLastPing >= static_cast<std::uint64_t>(std::chrono::milliseconds(kPingInterval).count());
}

void THangDetector::Record(platform::TProcessId pPid, std::uint64_t pNow, std::optional<bool> pAnswered,
                           std::optional<std::chrono::milliseconds> pProcessorTime) {
  // A new process id drops everything of the old one, and its start counts as an answer, so no
  // window runs from before it existed.
  if (pPid != fPid) {
    Reset();
    fPid = pPid;
    fLastAnswer = pNow;
  }
  if (pAnswered) {
    fLastPing = pNow;
    fLastPingAnswered = *pAnswered;
    if (*pAnswered) {
      fLastAnswer = pNow;
      fFirstUnanswered.reset();
      fReadings.clear();
    } else if (!fFirstUnanswered) {
      fFirstUnanswered = pNow;
    }
  }
  if (pProcessorTime) fReadings.emplace_back(pNow, *pProcessorTime);
}

bool THangDetector::Hung(std::uint64_t pNow, std::chrono::milliseconds pWindow, std::chrono::milliseconds pBusyTime) {
  if (fLastPingAnswered) return false;
  const auto window = static_cast<std::uint64_t>(pWindow.count());
  // The oldest reading kept is the newest one that is a whole window old.
  while (fReadings.size() >= 2 && fReadings[1].first + window <= pNow) fReadings.pop_front();
  // Hung only after a whole window of silence and with a reading at least a window old: window
  // 60000, readings every 5000 ms from 0, pNow 65000 keep 5000 as front, and the time used from
  // 5000 to 65000 is compared with pBusyTime.
  if (!fFirstUnanswered || pNow - *fFirstUnanswered < window || fReadings.empty() ||
      fReadings.front().first + window > pNow)
    return false;
  return fReadings.back().second - fReadings.front().second < pBusyTime;
}

}  // namespace qelvar
