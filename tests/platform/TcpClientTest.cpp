/*
 * Tests the TCP layer the client is built on: how a host and port are written as text, which error
 * kind and message each failed connect ends in, how SendSome behaves once a peer that never reads
 * has filled the system buffers, and how WaitReadable reports which of several connections has
 * data or an end. Every peer is a loopback listener from TTcpListener::ListenLoopback, or a port
 * from FindFreeLoopbackPort when a connect must be refused.
 */
#include "platform/TcpClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "platform/System.h"

namespace qelvar::platform {
namespace {

using ::testing::HasSubstr;

TEST(TcpClient, HostAndPortPutsAnIPv6AddressInBrackets) {
  // Only the IPv6 literals get brackets, a zone after '%' included, so the ':' before the port
  // cannot be read as part of the address; the ports 1 and 65535 check both ends of the range.
  const struct {
    const char* host;
    int port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 783, "127.0.0.1:783"},   {"mail.example.org", 7830, "mail.example.org:7830"},
      {"::1", 783, "[::1]:783"},             {"2001:db8::8a2e:370:7334", 1, "[2001:db8::8a2e:370:7334]:1"},
      {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHostAndPort(c.host, c.port), c.text) << c.host;
}

// The kind and text of the error a connection that cannot be made ends in.
TEST(TcpClient, AConnectionThatCannotBeMadeSaysWhy) {
  testing::TempDir dir;
  // A port just found free is expected to have no listener, so a connect to it is refused rather
  // than left waiting.
  const int closed = FindFreeLoopbackPort();
  const std::string missing = dir.File("no-listener.sock");
  // Two hundred characters in the file name alone make the path longer than a Unix-domain socket
  // address can hold (108 bytes on Linux).
  const std::string tooLong = dir.File(std::string(200, 's'));
  // Each text is matched as a substring, so cases whose text ends in ": " fix only the prefix and
  // leave the system's own wording after it free.
  const struct {
    const char* what;
    std::function<void()> connect;
    TTcpErrorKind kind;
    std::string text;
  } cases[] = {
      {"port 0", [] { TTcpConnection::Connect("127.0.0.1", 0, std::chrono::seconds(5)); }, TTcpErrorKind::tekUnresolved,
       "Cannot connect to 127.0.0.1:0: the port is not one of 1..65535"},
      {"port above 65535", [] { TTcpConnection::Connect("::1", 65536, std::chrono::seconds(5)); },
       TTcpErrorKind::tekUnresolved, "Cannot connect to [::1]:65536:"},
      {"closed port", [closed] { TTcpConnection::Connect("127.0.0.1", closed, std::chrono::seconds(5)); },
       TTcpErrorKind::tekRefused, "Cannot connect to 127.0.0.1:" + std::to_string(closed) + ": "},
      {"local socket without a listener", [&] { TTcpConnection::ConnectLocal(missing, std::chrono::seconds(5)); },
       cWindows ? TTcpErrorKind::tekOther : TTcpErrorKind::tekRefused, "Cannot connect to " + missing + ": "},
      {"local path too long for a socket", [&] { TTcpConnection::ConnectLocal(tooLong, std::chrono::seconds(5)); },
       cWindows ? TTcpErrorKind::tekOther : TTcpErrorKind::tekUnresolved, "Cannot connect to " + tooLong + ": "},
  };
  for (const auto& c : cases) {
    try {
      c.connect();
      // ADD_FAILURE rather than FAIL, so one connect that unexpectedly succeeds does not stop the
      // remaining cases.
      ADD_FAILURE() << c.what << ": connected";
    } catch (const ETcpError& error) {
      EXPECT_EQ(error.Kind(), c.kind) << c.what << ": " << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.text)) << c.what;
    }
  }
}

TEST(TcpConnection, SendSomeTakesWhatAStoppedPeersBuffersHoldAndThenReturnsNothing) {
  // Connections a listener never accepts: the system buffers for them, as for a stopped daemon.
  auto listener = TTcpListener::ListenLoopback();
  auto stopped = TTcpConnection::Connect("127.0.0.1", listener.Port(), std::chrono::seconds(5));
  const std::string chunk(1u << 20, 'x');
  std::size_t taken = 0;
  // written starts at 1 only to enter the loop; the increment runs after the body, so that 1 is
  // never counted, and the loop ends on the first call that takes nothing within 200 ms. The
  // assertion sees the total before the current call, so it stops the test once more than a
  // gigabyte has gone in.
  for (std::size_t written = 1; written > 0; taken += written) {
    written = stopped.SendSome(chunk, std::chrono::milliseconds(200));
    ASSERT_LE(taken, 1u << 30) << "the buffers never filled";
  }
  EXPECT_GT(taken, 0u);
}

TEST(TcpConnection, WaitReadableNamesTheConnectionThatHasSomethingToRead) {
  auto one = TTcpListener::ListenLoopback();
  auto two = TTcpListener::ListenLoopback();
  auto toOne = TTcpConnection::Connect("127.0.0.1", one.Port(), std::chrono::seconds(5));
  auto toTwo = TTcpConnection::Connect("127.0.0.1", two.Port(), std::chrono::seconds(5));
  auto atOne = one.Accept(std::chrono::seconds(5));
  auto atTwo = two.Accept(std::chrono::seconds(5));
  const std::vector<const TTcpConnection*> both{&toOne, &toTwo};
  // Nothing has been sent on either connection yet, so the 50 ms pass and no index comes back.
  EXPECT_EQ(TTcpConnection::WaitReadable(both, std::chrono::milliseconds(50)), std::nullopt);
  atTwo.SendAll("x", std::chrono::seconds(5));
  // The index is the position in the vector passed in: toTwo is second, so 1.
  EXPECT_EQ(TTcpConnection::WaitReadable(both, std::chrono::seconds(30)), std::optional<std::size_t>(1));
  // An end is something to read too.
  atOne.Close();
  // Only toOne is passed, because toTwo still holds its unread byte and would be readable as well.
  EXPECT_EQ(TTcpConnection::WaitReadable({&toOne}, std::chrono::seconds(30)), std::optional<std::size_t>(0));
  // A default-constructed connection has no socket, and waiting on it throws instead of timing
  // out.
  TTcpConnection closed;
  EXPECT_THROW(TTcpConnection::WaitReadable({&closed}, std::chrono::milliseconds(50)), ETcpError);
}

}  // namespace
}  // namespace qelvar::platform
