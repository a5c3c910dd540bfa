// Round trip of one PING, in microseconds per exchange:
//   BM_BareTcpRoundTrip      connect, send the PING bytes, half-close, read until close, against
//                            a minimal loopback server of our own: the floor any client pays;
//   BM_ProtocolPingLoopback  the same exchange through TSpamAssassinProtocol::ExecutePing
//                            (request building, parsing) against the same server;
//   BM_ProtocolPingSpamd     ExecutePing against a real spamd whose port is in the environment
//                            variable QELVAR_SPAMD_PORT (bench/client_vs_spamc.sh sets it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/TcpClient.h"
#include "protocol/SpamAssassinProtocol.h"

namespace {

using namespace qelvar;
using std::chrono::milliseconds;

constexpr const char* kPing = "PING SPAMC/1.3\r\nContent-Length: 0\r\n\r\n\r\n";

// Answers every connection with a PONG once the request has ended.
class PongServer {
 public:
  PongServer() : fListener(platform::TTcpListener::ListenLoopback()) {
    fThread = std::thread([this] {
      while (!fStop) {
        try {
          auto connection = fListener.Accept(milliseconds(50));
          while (!connection.ReadSome(milliseconds(1000)).empty()) {
          }
          connection.SendAll("SPAMD/1.5 0 PONG\r\n", milliseconds(1000));
        } catch (const platform::ETcpError&) {
        }
      }
    });
  }
  ~PongServer() {
    fStop = true;
    fThread.join();
  }
  int Port() const { return fListener.Port(); }

 private:
  platform::TTcpListener fListener;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

void BM_BareTcpRoundTrip(benchmark::State& state) {
  PongServer server;
  for (auto _ : state) {
    auto connection = platform::TTcpConnection::Connect("127.0.0.1", server.Port(), milliseconds(5000));
    connection.SendAll(kPing, milliseconds(5000));
    connection.ShutdownSend();
    benchmark::DoNotOptimize(connection.ReadUntilClosed(milliseconds(5000), 4096));
  }
}
BENCHMARK(BM_BareTcpRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ProtocolPingLoopback(benchmark::State& state) {
  PongServer server;
  TSpamAssassinProtocol client("127.0.0.1", server.Port(), 5000);
  for (auto _ : state) benchmark::DoNotOptimize(client.ExecutePing());
}
BENCHMARK(BM_ProtocolPingLoopback)->Unit(benchmark::kMicrosecond);

void BM_ProtocolPingSpamd(benchmark::State& state) {
  const char* port = std::getenv("QELVAR_SPAMD_PORT");
  if (port == nullptr) {
    state.SkipWithError("QELVAR_SPAMD_PORT is not set (bench/client_vs_spamc.sh starts a spamd and sets it)");
    return;
  }
  TSpamAssassinProtocol client("127.0.0.1", std::atoi(port), 5000);
  for (auto _ : state)
    if (!client.ExecutePing()) state.SkipWithError("spamd did not answer PONG");
}
BENCHMARK(BM_ProtocolPingSpamd)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
