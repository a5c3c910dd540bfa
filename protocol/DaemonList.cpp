#include "protocol/DaemonList.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "support/HostAndPort.h"
#include "support/StringUtils.h"

namespace qelvar {

std::string TDaemonAddress::Text() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::vector<TDaemonAddress> ParseDaemonList(std::string_view pList, int pDefaultPort) {
  if (Trim(pList).empty()) throw std::invalid_argument("no host given");
  std::vector<TDaemonAddress> daemons;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(pList.find(',', start), pList.size());
    const std::string item = Trim(pList.substr(start, comma - start));
    if (item.empty()) throw std::invalid_argument("'" + std::string(pList) + "': an empty item in the list");
    THostAndPort address = ParseHostAndPort(item, pDefaultPort);
    daemons.push_back({std::move(address.Host), address.Port});
    if (comma == pList.size()) return daemons;
    start = comma + 1;
  }
}

std::vector<TDaemonAddress> RandomOrder(std::vector<TDaemonAddress> pDaemons) {
  // The clock beside the device: some standard libraries' random_device gives the same
  // numbers in every process, which would send every client to the same daemon first.
  std::random_device device;
  const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{device(), device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
  std::shuffle(pDaemons.begin(), pDaemons.end(), std::mt19937(seed));
  return pDaemons;
}

TDaemonConnection ConnectToFirstReachable(const std::vector<TDaemonAddress>& pDaemons,
                                          std::chrono::milliseconds pTimeout) {
  std::string reasons;
  platform::TTcpErrorKind lastKind = platform::TTcpErrorKind::tekRefused;
  for (std::size_t i = 0; i < pDaemons.size(); ++i) {
    try {
      return {platform::TTcpConnection::Connect(pDaemons[i].Host, pDaemons[i].Port, pTimeout), i};
    } catch (const platform::ETcpError& error) {
      // Its text names the daemon: "Cannot connect to host:port: ...".
      reasons += (reasons.empty() ? "" : "; ") + std::string(error.what());
      lastKind = error.Kind();
    }
  }
  throw ENoDaemonReachable(lastKind, reasons.empty() ? "the list of daemons is empty" : reasons);
}

}  // namespace qelvar
