#include "platform/TcpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qelvar::platform {
namespace {

TEST(TcpConnection, SendSomeTakesWhatAStoppedPeersBuffersHoldAndThenReturnsNothing) {
  // Connections a listener never accepts: the system buffers for them, as for a stopped daemon.
  auto listener = TTcpListener::ListenLoopback();
  auto stopped = TTcpConnection::Connect("127.0.0.1", listener.Port(), std::chrono::seconds(5));
  const std::string chunk(1u << 20, 'x');
  std::size_t taken = 0;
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
  EXPECT_EQ(TTcpConnection::WaitReadable(both, std::chrono::milliseconds(50)), std::nullopt);
  atTwo.SendAll("x", std::chrono::seconds(5));
  EXPECT_EQ(TTcpConnection::WaitReadable(both, std::chrono::seconds(30)), std::optional<std::size_t>(1));
  // An end is something to read too.
  atOne.Close();
  EXPECT_EQ(TTcpConnection::WaitReadable({&toOne}, std::chrono::seconds(30)), std::optional<std::size_t>(0));
  TTcpConnection closed;
  EXPECT_THROW(TTcpConnection::WaitReadable({&closed}, std::chrono::milliseconds(50)), ETcpError);
}

}  // namespace
}  // namespace qelvar::platform
