// qelvar-web: the service's web listener. Started by the service, it gives up the rights it was
// started with before it listens, reads the service's snapshots from its standard input (one
// JSON line each) and answers GET and HEAD for the status page, /metrics and /status.json from
// the newest one. It ends when its input ends: the service has stopped it or has gone.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Privileges.h"
#include "platform/RequestListener.h"
#include "support/HostAndPort.h"
#include "support/IpNetworks.h"
#include "web/DashboardSnapshot.h"
#include "web/WebListenerProcess.h"
#include "web/server/WebResponder.h"

namespace {

using namespace qelvar;
using namespace qelvar::web;

void Say(const std::string& pLine) {
  std::cerr << "qelvar-web: " << pLine << std::endl;
}

struct TArguments {
  THostAndPort listen;
  std::vector<TIpNetwork> allowed;
  std::string account = kWebAccount;
};

TArguments ParseArguments(const std::vector<std::string>& pArguments) {
  TArguments parsed;
  std::string listen = kDefaultWebListenAddress;
  std::string allowed = kDefaultWebAllowedIPs;
  for (std::size_t i = 0; i < pArguments.size(); ++i) {
    const std::string& name = pArguments[i];
    if (i + 1 >= pArguments.size()) throw std::invalid_argument("\"" + name + "\" needs a value");
    const std::string& value = pArguments[++i];
    if (name == "--listen") listen = value;
    else if (name == "--allow") allowed = value;
    else if (name == "--account") parsed.account = value;
    else throw std::invalid_argument("unknown switch \"" + name + "\"");
  }
  parsed.listen = ParseHostAndPort(listen, kDefaultWebPort);
  if (!platform::ParseIpAddress(parsed.listen.Host))
    throw std::invalid_argument("\"" + listen + "\" is not an IP address with a port");
  parsed.allowed = ParseIpNetworks(allowed);
  return parsed;
}

// Reads one line of at most pLimit bytes; a longer one is skipped to its end and reported as
// such (pTooLong). False at the end of input.
bool ReadLine(std::streambuf& pInput, std::string& pLine, std::size_t pLimit, bool& pTooLong) {
  pLine.clear();
  pTooLong = false;
  for (;;) {
    const int c = pInput.sbumpc();
    if (c == std::char_traits<char>::eof()) return !pLine.empty() || pTooLong;
    if (c == '\n') return true;
    if (pLine.size() < pLimit) pLine += static_cast<char>(c);
    else pTooLong = true;
  }
}

int Run(const std::vector<std::string>& pArguments) {
  TArguments arguments;
  try {
    arguments = ParseArguments(pArguments);
  } catch (const std::invalid_argument& error) {
    Say(std::string("usage: qelvar-web --listen ADDRESS:PORT --allow ADDRESSES --account NAME: ") + error.what());
    return wleUsage;
  }

  // Before anything reads from the network, and before any thread starts.
  try {
    const platform::TPrivilegeDrop drop = platform::DropPrivileges(arguments.account, kWebFallbackAccount);
    if (platform::HoldsElevatedRights()) {
      Say("refusing to run with the rights of root or an administrator");
      return wleRights;
    }
    Say("running as " + drop.account);
  } catch (const platform::ESystemError& error) {
    Say(std::string("cannot give up its rights: ") + error.what());
    return wleRights;
  }

  std::unique_ptr<platform::TRequestListener> listener;
  const std::string where = arguments.listen.Host + " port " + std::to_string(arguments.listen.Port);
  try {
    listener = std::make_unique<platform::TRequestListener>(arguments.listen.Host, arguments.listen.Port);
  } catch (const platform::ESystemError& error) {
    if (platform::IsAddressInUse(error)) {
      Say("the address " + where + " is in use by another program");
      return wleAddressInUse;
    }
    Say("cannot listen on " + where + ": " + error.what());
    return wleFailed;
  }
  Say("listening on " + arguments.listen.Host + " port " + std::to_string(listener->Port()));

  TWebResponder responder;
  std::thread server([&] {
    listener->Serve([&](const platform::TIncomingRequest& pRequest) { return responder.Answer(pRequest); },
                    [&](const platform::TIpAddress& pPeer) { return NetworksContain(arguments.allowed, pPeer); });
  });

  std::string line;
  bool tooLong = false;
  std::streambuf& input = *std::cin.rdbuf();
  while (ReadLine(input, line, kMaxSnapshotBytes, tooLong)) {
    if (tooLong) {
      Say("a snapshot larger than " + std::to_string(kMaxSnapshotBytes) + " bytes was passed over");
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string reason;
    auto snapshot = SnapshotFromJson(line, &reason);
    if (!snapshot) {
      Say("a snapshot was passed over: " + reason);
      continue;
    }
    responder.Update(Publish(*snapshot));
  }
  listener->Stop();
  server.join();
  return wleStopped;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    Say(std::string("failed: ") + error.what());
    return qelvar::web::wleFailed;
  }
}
