#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "options/QelvarOptions.h"

// The network as the service sees it before a daemon start: the proxy handed to the programs it
// starts, the internet test that decides whether the daemon may run its network tests, and the
// check of the Razor module's port.
namespace qelvar {

// The longest the internet test before a daemon start may take, whatever the resolver does: a
// slower answer counts as no connection.
inline constexpr std::chrono::seconds kInternetCheckLimit{3};

// The proxy of Windows' Internet settings, of the account the service runs under (other systems
// keep none: off, and empty). Any thread.
bool IsSystemProxyEnabled();
std::string GetSystemProxyServer();
// The proxy of an Internet-settings "ProxyServer" value: a per-protocol list
// ("http=host:port;https=...") gives its http entry, anything else is taken as it is.
std::string ProxyFromServerSetting(const std::string& pProxyServer);
bool IsIPAddress(const std::string& pText);
// Whether a TCP connection to pHost:pPort can be made. A name is looked up as the internet test
// does (kInternetCheckLimit, given up when pCancelled holds); the connection may take 21 s.
bool CanConnectTcp(const std::string& pHost, int pPort, const std::function<bool()>& pCancelled = {});

// The outcome of the internet test's name look-ups.
enum class TInternetCheck {
  icReachable,    // a name resolved
  icUnreachable,  // every name failed
  icTooSlow,      // no name resolved within the time limit
  icCancelled,    // given up because the caller no longer wanted it
};
// Looks the names up through the system's resolver, all at once, and waits (real time) until one
// resolves, every one has failed, pLimit has passed or pCancelled holds (asked every 50 ms).
// The resolver's own time-outs can be much longer than the caller can wait: a look-up still
// running then goes on by itself on a thread of its own and its answer is dropped; a later call
// for the same name waits for that look-up instead of starting another. Any thread.
TInternetCheck CheckInternetNames(const std::vector<std::string>& pHosts, std::chrono::milliseconds pLimit,
                                  const std::function<bool()>& pCancelled);

class IMachineProbes;

// Sets the proxy variable "http_proxy" for the programs the service starts: the configured
// ProxyURL, else the system's proxy when one is on; with neither, the variable keeps what it
// has. Never logs the proxy's password. The service's thread that holds the controller's guard.
void ApplyProxySettings(const TQelvarOptions& pOptions);

// Whether the daemon runs with local tests only, decided anew before every daemon start (the
// connection may have come or gone since) and told to the administrator when it changes.
//
// Owned by the controller; every call is made with the controller's guard held (the service's
// start, a daemon start or restart), except that the stop test given at construction is asked
// from the same thread while a test waits. A failed look-up counts as no connection; nothing
// raises.
class TNetworkChecks {
 public:
  // pStopping: whether the service is stopping, which gives a running test up. pDecided: hands
  // each decision to the daemon object (called with the guard held). The probes must outlive
  // the object.
  TNetworkChecks(IMachineProbes& pProbes, std::function<bool()> pStopping, std::function<void(bool)> pDecided);

  // Asks the network now. A test given up for the stop keeps the last decision.
  bool IsInternetAvailable();
  // Warns when the Razor module's discovery port cannot be reached (pSiteConfigFolder: where
  // "local.cf" is, asked only then). Not when the service is stopping meanwhile.
  void CheckRazorPort(const std::function<std::string()>& pSiteConfigFolder);

  // The service's start: a decision of its own (an earlier run's is forgotten), then the Razor
  // port when the internet is there, and the first daemon start need not ask again.
  void CheckAtServiceStart(const std::function<std::string()>& pSiteConfigFolder);
  // Before a daemon start: asks the network, unless the service's start or a restart has just
  // done so.
  void CheckBeforeDaemonStart();
  // Before a restart stops the old daemon: asks now, for the start that follows.
  void CheckBeforeRestart();

  bool LocalTestsOnly() const { return fLocalTestsOnly; }

 private:
  // Records the decision, tells the administrator when it changes (with the reason when the
  // name service was too slow), and hands it on.
  void SetLocalTestsOnly(bool pLocalTestsOnly);

  IMachineProbes& fProbes;
  std::function<bool()> fStopping;
  std::function<void(bool)> fDecided;
  // The last decision: no internet connection was found, so the daemon runs with local tests
  // only until a later start finds one.
  bool fLocalTestsOnly = false;
  // The network has been asked for the daemon start that follows.
  bool fChecked = false;
  // The last test gave up on a name service that did not answer in time.
  bool fTooSlow = false;
};

}  // namespace qelvar
