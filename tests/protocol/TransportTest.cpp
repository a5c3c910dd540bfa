#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "protocol/FakeDaemon.h"
#include "protocol/SpamAssassinProtocol.h"

namespace qelvar {
namespace {

using platform::TTcpErrorKind;
using testing::FakeDaemon;
using Behaviour = FakeDaemon::TBehaviour;

// Runs a command and returns the kind of transport error it ended in; any other outcome, another
// error included, fails the test.
TTcpErrorKind TransportFailure(const std::function<void()>& pCommand) {
  try {
    pCommand();
  } catch (const ESpamAssassinTransportError& error) {
    return error.Kind();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not a transport error: " << error.what();
    return TTcpErrorKind::tekOther;
  }
  ADD_FAILURE() << "no transport error";
  return TTcpErrorKind::tekOther;
}

TTcpErrorKind PingFailure(TSpamAssassinProtocol pClient) {
  return TransportFailure([&pClient] { pClient.ExecutePing(); });
}

TEST(ProtocolTransport, PingOverLoopbackSendsTheExactRequest) {
  FakeDaemon daemon(Behaviour::bAnswer, "SPAMD/1.5 0 PONG\r\n");
  TSpamAssassinProtocol client("127.0.0.1", daemon.Port(), 5000);
  client.UserName = "alice";
  EXPECT_TRUE(client.ExecutePing());
  EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{"PING SPAMC/1.3\r\nUser: alice\r\nContent-Length: 0\r\n\r\n"}));
}

TEST(ProtocolTransport, UnreachableDaemonIsATransportError) {
  const int closedPort = platform::FindFreeLoopbackPort();  // released again: nothing listens
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("127.0.0.1", closedPort, 2000)), TTcpErrorKind::tekRefused);
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("::1", closedPort, 2000)), TTcpErrorKind::tekRefused);  // IPv6 resolves
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("no-such-host.invalid", 783, 2000)), TTcpErrorKind::tekUnresolved);
  // A port from a settings file that no TCP port can be: the same family, not a logic error.
  for (int port : {0, -1, 65536, 99999})
    EXPECT_EQ(PingFailure(TSpamAssassinProtocol("127.0.0.1", port, 2000)), TTcpErrorKind::tekUnresolved) << port;
}

TEST(ProtocolTransport, DaemonThatNeverAcceptsEndsInAConnectTimeOut) {
  // A listener that accepts nothing: once its queue is full the kernel leaves new
  // connection attempts unanswered, as a daemon stuck before accept does.
  auto listener = platform::TTcpListener::ListenLoopback(0, 0);
  std::vector<platform::TTcpConnection> queued;
  TTcpErrorKind kind = TTcpErrorKind::tekOther;
  for (int attempt = 0; attempt < 8 && kind != TTcpErrorKind::tekConnectTimeout; ++attempt) {
    try {
      queued.push_back(platform::TTcpConnection::Connect("127.0.0.1", listener.Port(), std::chrono::milliseconds(300)));
    } catch (const platform::ETcpError& error) {
      kind = error.Kind();
    }
  }
  EXPECT_EQ(kind, TTcpErrorKind::tekConnectTimeout);
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("127.0.0.1", listener.Port(), 300)), TTcpErrorKind::tekConnectTimeout);
}

TEST(ProtocolTransport, SilentDaemonEndsInAReadTimeOut) {
  FakeDaemon daemon(Behaviour::bSilent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("127.0.0.1", daemon.Port(), 300)), TTcpErrorKind::tekReadTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ProtocolTransport, ResetIsATransportError) {
  FakeDaemon reset(Behaviour::bReset);
  EXPECT_EQ(PingFailure(TSpamAssassinProtocol("127.0.0.1", reset.Port(), 2000)), TTcpErrorKind::tekReset);
  // A reset after a partial answer must not pass the partial answer off as complete.
  FakeDaemon resetAfter(Behaviour::bAnswerReset, "SPAMD/1.1 0 EX_OK\r\nContent-length: 100\r\n");
  TSpamAssassinProtocol client("127.0.0.1", resetAfter.Port(), 2000);
  EXPECT_EQ(TransportFailure([&client] { client.ExecuteProcess(TSpamAssassinProcessArgs("m")); }),
            TTcpErrorKind::tekReset);
}

TEST(ProtocolTransport, EndlessAnswerStopsAtTheSizeCap) {
  FakeDaemon daemon(Behaviour::bEndless);
  TSpamAssassinProtocol client("127.0.0.1", daemon.Port(), 5000);
  EXPECT_EQ(client.MaxResponseSize, 64u * 1024u * 1024u);
  EXPECT_EQ(PingFailure(client), TTcpErrorKind::tekTooLarge);
}

TEST(ProtocolTransport, TransportErrorsAreOneFamilyApartFromTheOthers) {
  static_assert(!std::is_base_of_v<ESpamAssassinTransportError, TSpamAssassinException>);
  static_assert(!std::is_base_of_v<ESpamAssassinTransportError, ESpamAssassinResponseError>);
  static_assert(!std::is_base_of_v<TSpamAssassinException, ESpamAssassinResponseError>);
  FakeDaemon garbage(Behaviour::bAnswer, "HTTP/1.0 400 Bad Request\r\n\r\n");
  TSpamAssassinProtocol client("127.0.0.1", garbage.Port(), 2000);
  EXPECT_THROW(client.ExecutePing(), ESpamAssassinResponseError);
}

}  // namespace
}  // namespace qelvar
