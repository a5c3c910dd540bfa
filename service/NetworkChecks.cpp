#include "service/NetworkChecks.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "options/PathConfig.h"
#include "options/SettingsLog.h"
#include "platform/Environment.h"
#include "platform/Network.h"
#include "platform/Registry.h"
#include "platform/TcpClient.h"
#include "service/MachineProbes.h"
#include "service/Messages.h"
#include "support/PathUtils.h"
#include "support/RegUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
using namespace service;

namespace {

constexpr const char* kProxyVariable = "http_proxy";
constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kRazorDiscoveryHost = "discovery.razor.cloudmark.com";
constexpr int kRazorPort = 2703;
constexpr const char* kFirewallHelpPage = "https://cwiki.apache.org/confluence/display/SPAMASSASSIN/NetTestFirewallIssues";
// How long a connection attempt may take: what a Windows machine allows by default (three
// tries), far below Linux's two minutes, so a port whose packets are dropped does not hold up
// the service's start for long.
constexpr std::chrono::seconds kConnectTimeout{21};

}  // namespace

// The proxy of Windows' Internet settings, of the account the service runs under. Other systems
// keep no such setting (their registry is empty), so there the proxy is off and only the
// service's own ProxyURL applies. A value of an unexpected type counts as missing: a damaged
// setting must not keep the service from starting.
bool IsSystemProxyEnabled() {
  try {
    return platform::Registry()
               .ReadInteger(platform::TRegistryRoot::rrCurrentUser, platform::TRegistryView::rv64, kInternetSettingsKey,
                            "ProxyEnable")
               .value_or(0) != 0;
  } catch (const platform::ERegistryError&) {
    return false;
  }
}

std::string GetSystemProxyServer() {
  std::string server;
  for (const auto root : {platform::TRegistryRoot::rrLocalMachine, platform::TRegistryRoot::rrCurrentUser}) {
    try {
      server = TRegUtils::GetKeyString(std::string(kInternetSettingsKey) + "\\ProxyServer", root);
    } catch (const platform::ERegistryError&) {
      server.clear();
    }
    if (!server.empty()) break;
  }
  return ProxyFromServerSetting(server);
}

std::string ProxyFromServerSetting(const std::string& pProxyServer) {
  if (pProxyServer.find('=') == std::string::npos) return pProxyServer;
  return RegexGroup(R"(http=(.*?:\d+))", pProxyServer, 1);
}

bool IsIPAddress(const std::string& pText) {
  const std::string text = Trim(pText);
  if (text.find('.') != std::string::npos &&
      !RegexGroup(R"(^(25[0-5]|2[0-4]\d|[01]?\d?\d)(\.(25[0-5]|2[0-4]\d|[01]?\d?\d)){3}$)", text, 0).empty())
    return true;
  if (text.find(':') == std::string::npos) return false;
  const std::string address = text.substr(0, text.find('%'));  // a zone suffix names an interface
  return platform::IsIPv6AddressText(address);
}

namespace {

// One look-up on a thread of its own; whoever waits for it holds it too.
struct TLookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::string address;  // empty: the name did not resolve
};

// The look-ups that still run, by name: a caller that gave up on one leaves it here, and the
// next caller for that name waits for it instead of starting another.
std::mutex gLookupsLock;
std::map<std::string, std::shared_ptr<TLookup>> gLookups;

std::shared_ptr<TLookup> StartLookup(const std::string& pHost) {
  std::lock_guard lock(gLookupsLock);
  if (auto running = gLookups.find(pHost); running != gLookups.end()) return running->second;
  auto lookup = std::make_shared<TLookup>();
  gLookups[pHost] = lookup;
  std::thread([pHost, lookup] {
    std::string address = platform::ResolveHostToIPv4(pHost);
    {
      std::lock_guard done(gLookupsLock);
      gLookups.erase(pHost);
    }
    std::lock_guard done(lookup->lock);
    lookup->address = std::move(address);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  return lookup;
}

// Waits (real time) for the look-ups until one resolves, every one has failed, pLimit has passed
// or pCancelled holds (asked every 50 ms); with the address of the first that resolved.
std::pair<TInternetCheck, std::string> AwaitLookups(const std::vector<std::shared_ptr<TLookup>>& pLookups,
                                                    std::chrono::milliseconds pLimit,
                                                    const std::function<bool()>& pCancelled) {
  const auto deadline = std::chrono::steady_clock::now() + pLimit;
  for (;;) {
    bool allFailed = true;
    for (const auto& lookup : pLookups) {
      std::lock_guard lock(lookup->lock);
      if (lookup->finished && !lookup->address.empty()) return {TInternetCheck::icReachable, lookup->address};
      allFailed = allFailed && lookup->finished;
    }
    if (allFailed) return {TInternetCheck::icUnreachable, {}};
    if (pCancelled && pCancelled()) return {TInternetCheck::icCancelled, {}};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {TInternetCheck::icTooSlow, {}};
    // Woken by the first look-up's end, or after a slice, to ask the others and pCancelled.
    std::unique_lock lock(pLookups.front()->lock);
    pLookups.front()->done.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

bool CanConnectTcp(const std::string& pHost, int pPort, const std::function<bool()>& pCancelled) {
  if (pPort < 0 || pPort > 65535) return false;
  const std::string address =
      IsIPAddress(pHost) ? Trim(pHost) : AwaitLookups({StartLookup(pHost)}, kInternetCheckLimit, pCancelled).second;
  if (address.empty()) return false;
  try {
    platform::TTcpConnection::Connect(address, pPort, kConnectTimeout);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ApplyProxySettings(const TQelvarOptions& pOptions) {
  std::string proxy;
  if (IsSystemProxyEnabled() && !GetSystemProxyServer().empty()) proxy = GetSystemProxyServer();
  const std::string& configured = pOptions.ProxyURL;
  if (!configured.empty()) proxy = configured;
  if (proxy.empty()) {
    Debug("System has not set a proxy -> environment var \"%s\" will not be set.", TParams{kProxyVariable});
    return;
  }
  // The line names the proxy in use, which may be the system's when ProxyURL is empty; never
  // its password.
  TCommonMessageManager::WriteDebug(Tr("A proxy was specified: ") + ShownProxy(proxy));
  if (platform::GetEnvironmentVariable(kProxyVariable) != proxy) platform::SetEnvironmentVariable(kProxyVariable, proxy);
  Debug("Applying proxy settings was successful.");
}

TNetworkChecks::TNetworkChecks(IMachineProbes& pProbes, std::function<bool()> pStopping,
                               std::function<void(bool)> pDecided)
    : fProbes(pProbes), fStopping(std::move(pStopping)), fDecided(std::move(pDecided)) {}

void TNetworkChecks::CheckAtServiceStart(const std::function<std::string()>& pSiteConfigFolder) {
  fLocalTestsOnly = false;
  const bool internet = IsInternetAvailable();
  // A stop during the test has the start given up: no further wait for the network.
  if (internet && !fStopping()) CheckRazorPort(pSiteConfigFolder);
  SetLocalTestsOnly(!internet);
  // The first daemon start follows at once: it need not ask the network again.
  fChecked = true;
}

void TNetworkChecks::CheckBeforeDaemonStart() {
  if (std::exchange(fChecked, false)) return;
  SetLocalTestsOnly(!IsInternetAvailable());
}

void TNetworkChecks::CheckBeforeRestart() {
  SetLocalTestsOnly(!IsInternetAvailable());
  fChecked = true;
}

void TNetworkChecks::SetLocalTestsOnly(bool pLocalTestsOnly) {
  if (pLocalTestsOnly && !fLocalTestsOnly)
    TCommonMessageManager::WriteWarning(
        Tr("No internet connection available.") + kLineBreak + Tr("SpamAssassin will use local tests only.") +
        (fTooSlow ? kLineBreak + Format("The name service did not answer within %d seconds.",
                                        TParams{static_cast<int>(kInternetCheckLimit.count())})
                  : std::string()));
  else if (!pLocalTestsOnly && fLocalTestsOnly)
    Information("The internet connection is available again. SpamAssassin will use its network tests again.");
  fLocalTestsOnly = pLocalTestsOnly;
  fDecided(pLocalTestsOnly);
}

bool TNetworkChecks::IsInternetAvailable() {
  const TInternetCheck result = fProbes.ResolveInternetNames(fStopping);
  // A stop came meanwhile: the start that asked is given up; the last decision stands.
  if (result == TInternetCheck::icCancelled) return !fLocalTestsOnly;
  fTooSlow = result == TInternetCheck::icTooSlow;
  if (fTooSlow)
    Debug("The name service did not answer within %d seconds: counted as no internet connection.",
          TParams{static_cast<int>(kInternetCheckLimit.count())});
  return result == TInternetCheck::icReachable;
}

TInternetCheck CheckInternetNames(const std::vector<std::string>& pHosts, std::chrono::milliseconds pLimit,
                                  const std::function<bool()>& pCancelled) {
  std::vector<std::shared_ptr<TLookup>> lookups;
  for (const std::string& host : pHosts) lookups.push_back(StartLookup(host));
  if (lookups.empty()) return TInternetCheck::icUnreachable;
  return AwaitLookups(lookups, pLimit, pCancelled).first;
}

void TNetworkChecks::CheckRazorPort(const std::function<std::string()>& pSiteConfigFolder) {
  if (CanConnectTcp(kRazorDiscoveryHost, kRazorPort, fStopping) || fStopping()) return;
  const std::string siteConfig = pSiteConfigFolder();
  TCommonMessageManager::WriteWarning(
      Tr("TCP port 2703 is blocked for outgoing connections.") + kLineBreak +
      Tr("This prevents the SpamAssassin Razor module to contact its network.") + kTwoLineBreaks +
      Tr("Please consider opening the port or disable the Razor module.") + kTwoLineBreaks +
      Tr("To disable the Razor module, open \"local.cf\" at the following location and add the line \"use_razor2 0\" "
         "to the end:") +
      kLineBreak + TPath::Combine(siteConfig.empty() ? "./" : siteConfig, "local.cf") + kTwoLineBreaks +
      Tr("For more information on required ports, please refer to the SpamAssassin wiki:") + kLineBreak +
      kFirewallHelpPage);
}

}  // namespace qelvar
