#include <gtest/gtest.h>

#include "protocol/SpamAssassinProtocolBase.h"

namespace qelvar {
namespace {

TSpamAssassinProtocolBase Client() { return TSpamAssassinProtocolBase("127.0.0.1", 783, 60000); }

TEST(RequestPacket, BuildsExactBytes) {
  struct Case {
    const char* name;
    std::string user;
    std::string command;
    TStringList extra;
    std::string msg;
    std::string expected;
  };
  const std::string utf8 = "Subject: caf\xc3\xa9\r\n\r\n\xff\xfe";  // UTF-8 and bytes that are no UTF-8 at all
  const Case cases[] = {
      {"ping", "", "PING", {}, "", "PING SPAMC/1.3\r\nContent-Length: 0\r\n\r\n"},
      {"user", "alice", "PING", {}, "", "PING SPAMC/1.3\r\nUser: alice\r\nContent-Length: 0\r\n\r\n"},
      {"extra lines after user", "bob", "TELL", {"Message-class: spam", "Set: local"}, "M",
       "TELL SPAMC/1.3\r\nUser: bob\r\nMessage-class: spam\r\nSet: local\r\nContent-Length: 1\r\n\r\nM"},
      // Bytes go out unchanged, the length counts bytes, and nothing follows the message.
      {"8-bit body", "", "CHECK", {}, utf8,
       "CHECK SPAMC/1.3\r\nContent-Length: " + std::to_string(utf8.size()) + "\r\n\r\n" + utf8},
  };
  for (const auto& c : cases) {
    auto client = Client();
    client.UserName = c.user;
    const TRequestPacket packet(client, c.command, c.msg, c.extra);
    EXPECT_EQ(packet.RawPacket(), c.expected) << c.name;
  }
  EXPECT_EQ(utf8.size(), 20u);  // é is two bytes: a character count would say 19
}

TEST(RequestPacket, RefusesLineBreaksThatWouldAddHeaders) {
  auto client = Client();
  EXPECT_THROW(TRequestPacket(client, "PING\r\nSet: local", ""), std::invalid_argument);
  EXPECT_THROW(TRequestPacket(client, "TELL", "", {"Message-class: spam\nRemove: local"}), std::invalid_argument);
  client.UserName = std::string("alice\0x", 7);
  EXPECT_THROW(TRequestPacket(client, "PING", ""), std::invalid_argument);
  client.UserName = "alice\rSet: local";
  EXPECT_THROW(TRequestPacket(client, "PING", ""), std::invalid_argument);
}

TEST(ResponsePacket, ParsesStatusLineHeadersAndBody) {
  struct Case {
    const char* name;
    std::string raw;
    std::string version;
    int code;
    std::string message;
    TStringList msg;
    std::string body;
  };
  const Case cases[] = {
      {"pong", "SPAMD/1.5 0 PONG\r\n", "1.5", 0, " PONG", {}, ""},
      {"empty answer", "", "", 0, "", {}, ""},
      {"error words", "SPAMD/1.0 76 Bad header line: X\r\n", "1.0", 76, " Bad header line: X", {}, ""},
      {"lower-case tag", "spamd/1.1 0 EX_OK\r\n", "1.1", 0, " EX_OK", {}, ""},
      {"check", "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.2 / 5.0\r\n\r\n", "1.1", 0, " EX_OK",
       {"Spam: False ; 1.2 / 5.0"}, ""},
      // Only the headers are lines; the body is the bytes after the empty line, whatever they hold.
      {"bare CR like CR LF", "SPAMD/1.1 0 EX_OK\rSpam: True ; 9 / 5\r\rbody\r", "1.1", 0, " EX_OK",
       {"Spam: True ; 9 / 5"}, "body\r"},
      // Quotes mean nothing: a quoted line keeps its quotes, an odd quote joins nothing.
      {"quotes", "SPAMD/1.1 0 EX_OK\r\nX-Quoted: \"a\r\nContent-length: 16\r\n\r\n\"quoted\"\r\n\"odd\r\n", "1.1", 0,
       " EX_OK", {"X-Quoted: \"a", "Content-length: 16"}, "\"quoted\"\r\n\"odd\r\n"},
      {"body with LF only", "SPAMD/1.1 0 EX_OK\nContent-length: 8\n\na\n\nb\n\n\n", "1.1", 0, " EX_OK",
       {"Content-length: 8"}, "a\n\nb\n\n\n"},
      {"headers without a body", "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n", "1.1", 0, " EX_OK", {"DidSet: local"}, ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    const TResponsePacket packet(client, c.raw);
    EXPECT_EQ(packet.ProtocolVersion, c.version) << c.name;
    EXPECT_EQ(packet.ResponseCode, c.code) << c.name;
    EXPECT_EQ(packet.ResponseMessage, c.message) << c.name;
    EXPECT_EQ(packet.Msg, c.msg) << c.name;
    EXPECT_EQ(packet.Body, c.body) << c.name;
    EXPECT_EQ(packet.RawPacket(), c.raw) << c.name;
  }
}

TEST(ResponsePacket, ReadsTheAnnouncedLength) {
  auto client = Client();
  EXPECT_EQ(TResponsePacket(client, "SPAMD/1.1 0 EX_OK\r\nContent-length: 846\r\n\r\nx").ContentLength, 846);
  EXPECT_EQ(TResponsePacket(client, "SPAMD/1.1 0 EX_OK\r\nCONTENT-LENGTH:7\r\n\r\n").ContentLength, 7);
  // A length-looking line in the body is body, not a header.
  EXPECT_EQ(TResponsePacket(client, "SPAMD/1.1 0 EX_OK\r\n\r\nContent-length: 3\r\n").ContentLength, -1);
}

TEST(ResponsePacket, ABodyOfShortLinesStaysOneByteString) {
  // A large answer of short lines: memory about the answer's size, not a string per line.
  const std::string body(4 << 20, '\n');
  const TResponsePacket packet(Client(), "SPAMD/1.1 0 EX_OK\r\nContent-length: 4194304\r\n\r\n" + body);
  EXPECT_EQ(packet.Msg, TStringList{"Content-length: 4194304"});
  EXPECT_EQ(packet.RawLines, packet.Msg);
  EXPECT_EQ(packet.Body, body);
}

TEST(ResponsePacket, MalformedStatusLineIsAResponseError) {
  const char* bad[] = {
      "Spam: True ; 5 / 5\r\n\r\n",  // no status line at all
      "SPAMD/1.5\r\n",               // one word
      "SPAMD/1.5 zero PONG\r\n",     // code not a number
      "SPAMD/1.5 1.5 PONG\r\n",      // code not an integer
      "SPAMD/1.5 99999999999 X\r\n",  // code out of range
      "\r\n\r\n",                     // blank first line
      "SPAMD/1.5  0 PONG\r\n",        // two blanks: the code word is empty
      "SPAMD/1.1 0 EX_OK\r\nContent-length: lots\r\n\r\n",  // a length that is no number of bytes
      "SPAMD/1.1 0 EX_OK\r\nContent-length: -3\r\n\r\n",
      "SPAMD/1.1 0 EX_OK\r\nContent-length:\r\n\r\n",
  };
  auto client = Client();
  for (const char* raw : bad) EXPECT_THROW(TResponsePacket(client, raw), ESpamAssassinResponseError) << raw;
  // Headers that never end: no daemon's answer, however much it sends.
  std::string endless = "SPAMD/1.1 0 EX_OK\r\n";
  while (endless.size() <= TResponsePacket::kMaxHeaderBlock) endless += "X-Header: y\r\n";
  EXPECT_THROW(TResponsePacket(client, endless + "\r\nbody"), ESpamAssassinResponseError);
  EXPECT_THROW(TResponsePacket(client, std::string(TResponsePacket::kMaxHeaderBlock + 1, 'S')), ESpamAssassinResponseError);
}

}  // namespace
}  // namespace qelvar
