/*
 * Runs the web listener as a child process and feeds it snapshots as JSON lines on its standard
 * input. A writer thread sends the latest snapshot, and a reader thread passes each line of the
 * child's standard error to a handler. fLock guards fLast, fPending, fStopping and fInput, and
 * fWake wakes the writer. Start stops any earlier run before it spawns. Stop signals the writer,
 * waits for the child, then joins both threads; the destructor calls it. Ended caches the exit
 * status, and the free functions build the child's arguments, the restart delay and the message
 * reported when the child ends.
 */
#include "web/WebListenerProcess.h"

#include <algorithm>

#include "platform/Pipe.h"
#include "support/Translation.h"

namespace qelvar::web {
namespace {

// A line of the listener's standard error longer than this is cut: it is told, not stored.
constexpr std::size_t kMaxLine = 4096;

// The translated text with its one "%s" filled in.
std::string Filled(const std::string& pText, const std::string& pValue) {
  // Replaces only the first "%s"; text without one is returned unchanged.
  std::string text = pText;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, pValue);
  return text;
}

}  // namespace

std::string WebListenerEndNotice(const platform::TExitStatus& pStatus, const std::string& pListenAddress) {
  // Three exit codes have their own message; every other end falls through to the generic one.
  if (pStatus.kind == platform::TExitKind::ekExited) {
    switch (pStatus.code) {
      case wleAddressInUse:
        return Filled(Tr("The web listener cannot listen on %s: another program uses that address and port. The "
                         "status page and the metrics are off until it is free; the service runs on."),
                      pListenAddress);
      case wleUsage:
        return Filled(Tr("The web listener refused its settings (WebListenAddress \"%s\" or WebAllowedIPs); the "
                         "status page and the metrics are off."),
                      pListenAddress);
      case wleRights:
        return Tr("The web listener could not give up its rights and did not start; the status page and the metrics "
                  "are off.");
      default:
        break;
    }
  }
  // Names how the child ended: its signal, its exit code, or "?" for any other kind.
  const std::string how = pStatus.kind == platform::TExitKind::ekSignaled ? "signal " + std::to_string(pStatus.signal)
                          : pStatus.kind == platform::TExitKind::ekExited ? "exit code " + std::to_string(pStatus.code)
                                                                          : std::string("?");
  return Filled(Tr("The web listener ended unexpectedly (%s); it is started again after a pause."), how);
}

std::vector<std::string> WebListenerArguments(const TWebListenerCommand& pCommand) {
  return {"--listen", pCommand.listenAddress, "--allow", pCommand.allowedIPs, "--account", pCommand.account};
}

// Doubles from 5 s per failure in a row and stops at 600 s. 1 gives 5 s, 3 gives 20 s, 7 gives 320
// s, and 8 or more gives 600 s. 0 or less also gives 5 s.
std::chrono::seconds WebListenerRestartDelay(int pFailuresInARow) {
  constexpr std::chrono::seconds kFirst{5};
  constexpr std::chrono::seconds kLongest{600};
  std::chrono::seconds delay = kFirst;
  for (int i = 1; i < pFailuresInARow && delay < kLongest; ++i) delay *= 2;
  return std::min(delay, kLongest);
}

TWebListenerProcess::TWebListenerProcess(TLineHandler pOnLine) : fOnLine(std::move(pOnLine)) {}

TWebListenerProcess::~TWebListenerProcess() { Stop(); }

int TWebListenerProcess::Start(const TWebListenerCommand& pCommand) {
  // Joins the previous run's threads before new ones are assigned, since assigning to a
  // std::thread that is still joinable ends the program.
  Stop();
  platform::TSpawnRequest request;
  request.program = pCommand.program;
  request.arguments = WebListenerArguments(pCommand);
  request.redirectInput = true;
  request.captureError = true;
  platform::TSpawnedProcess spawned;
  // On a spawn error, no state changes and no threads start.
  if (const int error = platform::Spawn(request, spawned); error != 0) return error;
  fHandle = std::move(spawned.handle);
  fEnded.reset();
  {
    std::lock_guard<std::mutex> guard(fLock);
    fInput = std::move(spawned.input);
    fStopping = false;
    // A restarted listener gets the last published snapshot again straight away.
    fPending = !fLast.empty();
  }
  fWriter = std::thread(&TWebListenerProcess::Write, this);
  fReader = std::thread(&TWebListenerProcess::Read, this, std::move(spawned.error));
  return 0;
}

// A line over kMaxSnapshotBytes is refused with false. A line equal to the one already queued
// returns true without waking the writer.
bool TWebListenerProcess::Publish(const TDashboardSnapshot& pSnapshot) {
  std::string line = SnapshotToJson(pSnapshot);
  if (line.size() > kMaxSnapshotBytes) return false;
  line += '\n';
  std::lock_guard<std::mutex> guard(fLock);
  if (line == fLast) return true;
  fLast = std::move(line);
  fPending = true;
  fWake.notify_one();
  return true;
}

// Sends only the newest line: publishes made during a write collapse into one. The write happens
// outside the lock, so Publish never waits on the pipe.
void TWebListenerProcess::Write() {
  std::unique_lock<std::mutex> lock(fLock);
  for (;;) {
    fWake.wait(lock, [this] { return fPending || fStopping; });
    if (fStopping) break;
    const std::string line = fLast;
    fPending = false;
    lock.unlock();
    const int error = platform::WriteToPipe(fInput, line);
    lock.lock();
    // A listener that has gone reads nothing more; its end is told by Ended.
    if (error != 0) break;
  }
  // Its end of input: the listener ends when it reads it.
  fInput.Reset();
}

// Splits the child's standard error into lines. Characters past kMaxLine are dropped up to the
// next line break, a trailing carriage return is removed, and empty lines are not delivered.
void TWebListenerProcess::Read(platform::TDescriptor pError) {
  std::string line;
  char chunk[1024];
  const auto deliver = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && fOnLine) fOnLine(line);
    line.clear();
  };
  for (;;) {
    const long got = platform::ReadFromPipe(pError, chunk, sizeof chunk);
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      if (chunk[i] == '\n') deliver();
      else if (line.size() < kMaxLine) line += chunk[i];
    }
  }
  // Delivers a last line that had no line break before the pipe closed.
  deliver();
}

// Once an end is seen it is cached and returned from then on. An error while querying counts as
// ekGone.
std::optional<platform::TExitStatus> TWebListenerProcess::Ended() {
  if (fEnded) return fEnded;
  if (!fHandle.Valid()) return std::nullopt;
  try {
    const platform::TExitStatus status = platform::QueryExitStatus(fHandle);
    if (status.kind == platform::TExitKind::ekRunning) return std::nullopt;
    fEnded = status;
  } catch (const std::exception&) {
    fEnded = platform::TExitStatus{platform::TExitKind::ekGone};
  }
  return fEnded;
}

// Sets fStopping first, so the writer closes the child's input and the child can end within
// pGrace. After that the child is killed and waited for. The threads are joined only after the
// child has gone, so the reader reaches end of file.
void TWebListenerProcess::Stop(std::chrono::milliseconds pGrace) {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fStopping = true;
    fWake.notify_one();
  }
  if (fHandle.Valid() && !fEnded) {
    // The writer closes the input unless it is stuck writing to a listener that reads nothing;
    // the kill below frees it then.
    if (platform::WaitForExit(fHandle, static_cast<std::uint32_t>(pGrace.count())) != platform::TWaitOutcome::woEnded) {
      platform::Kill(fHandle);
      platform::WaitForExit(fHandle, platform::cInfinite);
    }
    Ended();
  }
  if (fWriter.joinable()) fWriter.join();
  if (fReader.joinable()) fReader.join();
  // Also closes the input when no writer thread ever took it.
  fInput.Reset();
}

}  // namespace qelvar::web
