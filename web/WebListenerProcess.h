#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/WebListenerDefaults.h"
#include "web/DashboardSnapshot.h"

namespace qelvar::web {

// The account the listener runs as on Linux: the package creates it; "nobody" stands in where it
// does not exist (an installation from the build folder).
inline constexpr const char* kWebAccount = "_qelvar-web";
inline constexpr const char* kWebFallbackAccount = "nobody";
// The listener's program, beside the service's.
inline constexpr const char* kWebProgramName = "qelvar-web";

// How the listener ends; its exit code. A line on its standard error says more.
enum TWebListenerExit : int {
  wleStopped = 0,       // its input was closed: the service stopped it
  wleFailed = 1,        // anything else
  wleUsage = 2,         // a bad command line (address, allowed addresses, account)
  wleAddressInUse = 3,  // the address and port are taken: a warning, the service runs on
  wleRights = 4,        // it could not give up the rights it was started with, and refused to run
};

// What the service starts the listener with.
struct TWebListenerCommand {
  std::string program;        // the listener's executable
  std::string listenAddress;  // the setting: "address:port", "[IPv6]:port"
  std::string allowedIPs;     // the setting: addresses and networks, comma-separated
  std::string account = kWebAccount;
};

// The listener's arguments for pCommand (the program not included).
std::vector<std::string> WebListenerArguments(const TWebListenerCommand& pCommand);

// How long the service waits before it starts the listener again after its pFailuresInARow-th
// unexpected end in a row (1 the first): 5 s, doubled each time, at most 10 minutes.
std::chrono::seconds WebListenerRestartDelay(int pFailuresInARow);

// The notice for the service's log when the listener has ended other than at the service's stop
// (pStatus as Ended gives it; pListenAddress the setting it was started with), in the program's
// language. A taken port is a warning: the service runs on without the page.
std::string WebListenerEndNotice(const platform::TExitStatus& pStatus, const std::string& pListenAddress);

// The service's side of the web listener: starts it with a pipe on its standard input, sends it
// snapshots (one JSON line each, only when changed), tells when it has ended, and ends it.
//
// Publish never waits for the listener: a writer thread of this object sends the newest snapshot
// not yet sent; older unsent ones are dropped. Lines the listener writes to its standard error go
// to pOnLine, called on a reader thread of this object (the owner logs them). Start, Publish,
// Ended and Stop are for one owning thread.
class TWebListenerProcess {
 public:
  using TLineHandler = std::function<void(const std::string& pLine)>;

  explicit TWebListenerProcess(TLineHandler pOnLine = {});
  ~TWebListenerProcess();  // Stop
  TWebListenerProcess(const TWebListenerProcess&) = delete;
  TWebListenerProcess& operator=(const TWebListenerProcess&) = delete;

  // Starts the listener; an earlier one is stopped first. 0, or the system's error code when
  // the program cannot be started (nothing runs then). The last snapshot published, if any, is
  // sent to the new listener at once.
  int Start(const TWebListenerCommand& pCommand);
  bool Started() const { return fHandle.Valid(); }
  platform::TProcessId Pid() const { return fHandle.Pid(); }

  // Hands pSnapshot on; nothing is sent when its text equals the last one's. False, and nothing
  // sent, for a snapshot larger than kMaxSnapshotBytes, which the listener would refuse.
  bool Publish(const TDashboardSnapshot& pSnapshot);

  // How the listener ended; nullopt while it runs or when none was started. Once ended, it
  // stays ended (the owner calls Start again when it wants another).
  std::optional<platform::TExitStatus> Ended();

  // Closes the listener's input, which ends it; kills it when it has not ended within
  // pGrace. Waits for its end and for this object's threads.
  void Stop(std::chrono::milliseconds pGrace = std::chrono::seconds(5));

 private:
  void Write();
  void Read(platform::TDescriptor pError);

  TLineHandler fOnLine;
  platform::TProcessHandle fHandle;
  std::optional<platform::TExitStatus> fEnded;
  platform::TDescriptor fInput;
  std::thread fWriter;
  std::thread fReader;
  std::mutex fLock;
  std::condition_variable fWake;
  std::string fLast;       // the newest snapshot's line
  bool fPending = false;   // fLast has not been sent to the running listener
  bool fStopping = false;
};

}  // namespace qelvar::web
