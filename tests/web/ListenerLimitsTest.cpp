/*
 * Tests the listener's limits from outside, over real TCP connections on loopback. Each case in
 * the fixture starts a TRunningListener in SetUp, publishes a sample snapshot and waits until
 * /data.json shows it, then sends ordinary or deliberately bad traffic. HttpRequest is used for
 * whole requests. Raw connections from Connect are used where a test must control the bytes and
 * their timing. ReadToEnd turns a reset into an empty answer, so "closed without an answer" always
 * compares equal to "". The last case builds its own listener with a different list of allowed
 * addresses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "WebTestSupport.h"
#include "common/WaitUntil.h"
#include "platform/TcpClient.h"

namespace qelvar::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::TRunningListener;

// Fixed time used as the snapshot's generated field; WaitForSnapshot looks for this number in
// /data.json.
constexpr std::int64_t kNow = 1'800'000'000;

class ListenerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fListener.Start()) << ::testing::PrintToString(fListener.Lines());
    fListener.Publish(testing::SampleSnapshot(kNow, 30));
    // Asserting here means every test starts with data published, e.g. a /metrics body that holds
    // qelvar_messages_total.
    ASSERT_TRUE(fListener.WaitForSnapshot(kNow));
  }
  platform::TTcpConnection Connect() { return platform::TTcpConnection::Connect("127.0.0.1", fListener.Port(), 10s); }

  // Reads until the listener closes the connection (or 60 s pass); what it sent.
  static std::string ReadToEnd(platform::TTcpConnection& pConnection) {
    try {
      // At most 1 << 20 bytes (1 MiB) are read.
      return pConnection.ReadUntilClosed(60s, 1 << 20);
    } catch (const platform::ETcpError& error) {
      // A reset counts as closed with nothing sent. Any other error, a timeout included, gives a
      // non-empty text starting "no end: ", so a comparison with "" fails and shows the error.
      return error.Kind() == platform::TTcpErrorKind::tekReset ? "" : std::string("no end: ") + error.what();
    }
  }

  TRunningListener fListener;
};

TEST_F(ListenerLimits, AnswersGetAndHeadAndRefusesEveryOtherMethod) {
  EXPECT_EQ(HttpRequest(fListener.Port(), "GET", "/metrics").status, 200);
  const auto head = HttpRequest(fListener.Port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body, but its Content-Length must still describe the GET body, so it must not be
  // "0".
  EXPECT_NE(head.Header("Content-Length"), "0");
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    const auto answer = HttpRequest(fListener.Port(), method, "/metrics");
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.Header("Allow"), "GET, HEAD");
  }
}

TEST_F(ListenerLimits, EveryAnswerCarriesTheSafeHeaders) {
  for (const char* path : {"/", "/dashboard.js", "/style.css", "/metrics", "/status.json", "/data.json", "/nothing", "/../etc/passwd"}) {
    SCOPED_TRACE(path);
    const auto answer = HttpRequest(fListener.Port(), "GET", path);
    ASSERT_NE(answer.status, -1);
    const std::string policy = answer.Header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    // Any source with an http or https scheme in the policy contains "http" and fails this check.
    EXPECT_EQ(policy.find("http"), std::string::npos) << policy;  // nothing from elsewhere
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
  }
  // The traversal path gets 404; the loop above has already checked that this answer also carries
  // the headers.
  EXPECT_EQ(HttpRequest(fListener.Port(), "GET", "/../etc/passwd").status, 404);
}

TEST_F(ListenerLimits, ThePageLoadsNothingFromElsewhere) {
  for (const char* path : {"/", "/dashboard.js", "/style.css"}) {
    SCOPED_TRACE(path);
    const auto answer = HttpRequest(fListener.Port(), "GET", path);
    ASSERT_EQ(answer.status, 200);
    // The body is copied so each occurrence of the SVG namespace URL (26 characters) can be erased
    // before the scan for references to other places.
    std::string body = answer.body;
    // The SVG namespace names a document type; nothing is fetched from it.
    for (std::size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;) body.erase(at, 26);
    for (const char* outside : {"http:", "https:", "//cdn", "@import", "url("}) EXPECT_EQ(body.find(outside), std::string::npos) << outside;
  }
}

TEST_F(ListenerLimits, ARequestHeadBeyondItsLimitIsRefused) {
  platform::TTcpConnection connection = Connect();
  // One header line of 20000 bytes makes the request head longer than the listener accepts; 431 is
  // the expected refusal.
  connection.SendAll("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n", 10s);
  const std::string answer = ReadToEnd(connection);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
}

TEST_F(ListenerLimits, AClientThatSendsSlowlyIsDroppedWhileOthersAreAnswered) {
  platform::TTcpConnection slow = Connect();
  // Only the request line is sent; the loop below adds one header line at a time and never ends
  // the head.
  slow.SendAll("GET /metrics HTTP/1.1\r\n", 10s);
  // Up to 120 rounds, each waiting up to 500 ms for a read. A read timeout means the connection is
  // still open, so the loop goes on; an empty read or any other error marks the client as dropped.
  bool dropped = false;
  // A header line every half second would keep a read time-out per byte waiting for ever.
  for (int i = 0; i < 120 && !dropped; ++i) {
    try {
      slow.SendAll("X-Slow-" + std::to_string(i) + ": 1\r\n", 10s);
      const std::string got = slow.ReadSome(500ms);
      // Any bytes here would be an answer to an unfinished request, which fails the test.
      ASSERT_EQ(got, "") << "the slow client got an answer";
      dropped = true;
    } catch (const platform::ETcpError& error) {
      if (error.Kind() != platform::TTcpErrorKind::tekReadTimeout) dropped = true;
    }
    // In the third round, while the slow client is still connected, another client must be
    // answered at once.
    if (i == 2) {
      EXPECT_EQ(HttpRequest(fListener.Port(), "GET", "/status.json").status, 200);
    }
  }
  EXPECT_TRUE(dropped);
}

TEST_F(ListenerLimits, AThousandIdleConnectionsDoNotKeepOutARequest) {
  std::vector<platform::TTcpConnection> idle;
  // 1000 connections that never send a byte, all opened before the request below.
  for (int i = 0; i < 1000; ++i) idle.push_back(Connect());
  // The newest connection takes the place of the one that has waited longest.
  const auto during = HttpRequest(fListener.Port(), "GET", "/metrics");
  EXPECT_EQ(during.status, 200);
  // The body check shows the answer came from the published snapshot and not from an empty state.
  EXPECT_NE(during.body.find("qelvar_messages_total"), std::string::npos);
  // Each idle one is closed by the listener, none is answered.
  for (platform::TTcpConnection& connection : idle) ASSERT_EQ(ReadToEnd(connection), "");
  // After the idle connections are closed, the listener still answers new requests.
  EXPECT_EQ(HttpRequest(fListener.Port(), "GET", "/metrics").status, 200);
}

TEST(ListenerPeers, APeerOutsideTheAllowedAddressesIsDisconnectedUnanswered) {
  TRunningListener listener("10.0.0.0/8, ::1");
  ASSERT_TRUE(listener.Start()) << ::testing::PrintToString(listener.Lines());
  listener.Publish(testing::SampleSnapshot(kNow, 3));
  // -1 means HttpRequest got no answer at all.
  EXPECT_EQ(HttpRequest(listener.Port(), "GET", "/metrics").status, -1);
  platform::TTcpConnection connection = platform::TTcpConnection::Connect("127.0.0.1", listener.Port(), 10s);
  connection.SendAll("GET /metrics HTTP/1.1\r\n\r\n", 10s);
  std::string answer;
  try {
    answer = connection.ReadUntilClosed(60s, 1 << 20);
  } catch (const platform::ETcpError& error) {
    // Only a reset is accepted as an error; in that case answer stays "".
    EXPECT_EQ(error.Kind(), platform::TTcpErrorKind::tekReset) << error.what();
  }
  EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace qelvar::web
