/*
 * Checks how the daemon log parser sorts single log lines by kind and which figures it reads from
 * them. A table of lines in the daemon's own format, each with its expected kind and figures,
 * drives the first test. The other tests cover the time stamp, read as the machine's local time,
 * lines whose stamp cannot be read, and IsRuleName. Each table line gets its own TDaemonLogParser,
 * so every expectation concerns one line alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonLog.h"
#include "statistics/DaemonLogParser.h"
#include "support/DateTime.h"

namespace qelvar::statistics {
namespace {

using namespace std::chrono_literals;
using K = TLogLineKind;
using A = TAutolearn;

// One table row holds a line and what the parser must read from it; members left at their initial
// values mean "no such figure".
struct TLineCase {
  std::string line;
  K kind;
  bool spam = false;
  // Scan time is counted in tenths of a second: scantime=12.3 gives 123 and "in 0.1 seconds" gives
  // 1.
  unsigned scanTenths = 0;
  // Bytes come from size= in a result line or from "N bytes." in a summary line. Learning lines
  // expect 0 here, although they end with a byte count.
  std::uint64_t bytes = 0;
  // "ham" and "spam" map to alHam and alSpam. "no", "unavailable" or no field at all leave alNone.
  A autolearn = A::alNone;
  // The rules hit, exactly as written between "- " and " scantime"; this is empty when the daemon
  // lists none.
  std::string rules;
  // "Setting" in a Tell line sets learned and "Removing" sets forgotten; one line can carry both,
  // and "Did nothing" sets neither.
  bool learned = false;
  bool forgotten = false;
};

// Lines as the distribution's daemon wrote them (its log through --syslog=FILE), and what the
// statistics must read from them.
const std::vector<TLineCase> kLines = {
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: clean message (-0.0/5.0) for root:65534 in 0.1 seconds, 204 bytes.",
     K::lkCheckSummary, false, 1, 204},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: identified spam (1000.0/5.0) for root:65534 in 0.0 seconds, 221 bytes.",
     K::lkCheckSummary, true, 0, 221},
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: result: .  0 - NO_RECEIVED,NO_RELAYS scantime=0.1,size=204,user=root,"
     "uid=65534,required_score=5.0,rhost=localhost,raddr=127.0.0.1,rport=39058,mid=<12345@example.org>,autolearn=ham "
     "autolearn_force=no",
     K::lkCheck, false, 1, 204, A::alHam, "NO_RECEIVED,NO_RELAYS"},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE,NO_RECEIVED,NO_RELAYS scantime=0.0,size=221,"
     "user=root,uid=65534,required_score=5.0,rhost=localhost,raddr=127.0.0.1,rport=39070,mid=<gtube@example.com>,"
     "autolearn=no autolearn_force=no",
     K::lkCheck, true, 0, 221, A::alNone, "GTUBE,NO_RECEIVED,NO_RELAYS"},
    {"Sun Dec 13 20:46:39 2026 [7] info: spamd: result: .  0 - NO_RECEIVED,NO_RELAYS scantime=12.3,size=204,user=root,"
     "uid=65534,required_score=5.0,rhost=localhost,raddr=127.0.0.1,rport=39170,mid=<12345@example.org>,"
     "autolearn=unavailable autolearn_force=no",
     K::lkCheck, false, 123, 204, A::alNone, "NO_RECEIVED,NO_RELAYS"},
    // No rule hit: the list is empty; a negative score; learnt as spam by the daemon itself.
    {"Sun Dec 13 20:46:39 2026 [7] info: spamd: result: . -3 -  scantime=0.4,size=543,user=root,uid=65534,"
     "required_score=5.0,rhost=localhost,raddr=127.0.0.1,rport=1,mid=(unknown),bayes=0.000000,autolearn=spam",
     K::lkCheck, false, 4, 543, A::alSpam, ""},
    // The client chooses the user name: commas, blanks and field names in it change nothing.
    {"Sun Dec 13 20:46:39 2026 [7] info: spamd: result: .  0 - NO_RELAYS scantime=0.2,size=99,user=a,size=7 in 9.9 "
     "seconds,autolearn=spam,uid=65534,required_score=5.0,rhost=localhost,raddr=127.0.0.1,rport=1,mid=<x>,"
     "autolearn=no autolearn_force=no",
     K::lkCheck, false, 2, 99, A::alNone, "NO_RELAYS"},
    {"Sun Dec 13 20:46:39 2026 [7] info: spamd: clean message (1.0/5.0) for x in 9.9 seconds, 7 bytes. in 0.3 seconds, "
     "88 bytes.",
     K::lkCheckSummary, false, 3, 88},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: Tell: Setting local for root:65534 in 0.0 seconds, 221 bytes", K::lkLearn,
     false, 0, 0, A::alNone, "", true, false},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: Tell: Removing local for root:65534 in 0.0 seconds, 204 bytes", K::lkLearn,
     false, 0, 0, A::alNone, "", false, true},
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: Tell: Did nothing for root:65534 in 0.0 seconds, 204 bytes", K::lkLearn},
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: Tell: Setting local,remote  Removing remote for u:1 in 1.5 seconds, 3 bytes",
     K::lkLearn, false, 0, 0, A::alNone, "", true, true},
    // Windows' line ends.
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: Tell: Did nothing for root:65534 in 0.0 seconds, 204 bytes\r", K::lkLearn},
    // Lines of the daemon that carry no figure.
    {"Sun Dec 13 20:46:38 2026 [3] info: spamd: server started on IO::Socket::IP [127.0.0.1]:7830 (running version 4.0.1)",
     K::lkOther},
    {"Sun Dec 13 20:46:38 2026 [8] info: spamd: checking message <12345@example.org> for root:65534", K::lkOther},
    {"Sun Dec 13 20:46:38 2026 [3] info: prefork: child states: IB", K::lkOther},
    {"Sun Dec 13 20:46:38 2026 [8] warn: spamd: still running as root: user not specified with -u, not found, or set to "
     "root, falling back to nobody",
     K::lkOther},
    {"Sun Dec 13 20:46:38 2026 [8] warn: reporter: no reporting methods available, so couldn't report", K::lkOther},
    // What the statistics cannot read.
    {"", K::lkUnparsed},
    {"garbage", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 info: spamd: result: Y 9 - A scantime=0.0,size=1,user=u", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [x1] info: spamd: Tell: Did nothing for u:1 in 0.0 seconds, 2 bytes", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE scantime=0.0,size=2", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: N 999 - GTUBE scantime=0.0,size=2,user=u", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE scantime=fast,size=2,user=u", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE scantime=0.25,size=2,user=u", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE scantime=0.2,size=-2,user=u", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: result: Y 999 - GTUBE", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: clean message (-0.0/5.0) for root:65534 in 0.1 seconds, many bytes.",
     K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: Tell: Learnt everything for u:1 in 0.0 seconds, 2 bytes", K::lkUnparsed},
    {"Sun Dec 13 20:46:38 2026 [7] info: spamd: Tell: Did nothing for u:1 in 0.0 seconds", K::lkUnparsed},
    // The rest of an escaped multi-line message.
    {"  at /usr/share/perl5/Mail/SpamAssassin.pm line 42.", K::lkUnparsed},
};

// In the user-name row the values read are scantime 0.2, size 99 and the trailing autolearn=no,
// not the look-alike copies inside the user name. In the summary row the last "in 0.3 seconds, 88
// bytes." wins over the earlier copy. Unparsed rows lack the [pid], have a non-numeric pid, miss
// user=, flag with N, have a scan time that is not a number with one decimal, give a negative
// size, or use an unknown Tell wording.
TEST(DaemonLogParser, ReadsTheDaemonsLines) {
  for (const auto& expected : kLines) {
    SCOPED_TRACE(expected.line);
    TDaemonLogParser parser;
    const TLogEntry entry = parser.Parse(expected.line);
    EXPECT_EQ(entry.kind, expected.kind);
    // These kinds carry no figures, so only the kind is compared.
    if (expected.kind == K::lkOther || expected.kind == K::lkUnparsed) continue;
    EXPECT_EQ(entry.spam, expected.spam);
    // Learning lines are expected to report no scan time, even one that says "in 1.5 seconds".
    EXPECT_EQ(entry.scanTime.count(), expected.kind == K::lkLearn ? 0u : expected.scanTenths);
    EXPECT_EQ(entry.bytes, expected.bytes);
    EXPECT_EQ(entry.autolearn, expected.autolearn);
    EXPECT_EQ(entry.rules, expected.rules);
    EXPECT_EQ(entry.learned, expected.learned);
    EXPECT_EQ(entry.forgotten, expected.forgotten);
  }
}

TEST(DaemonLogParser, TimeStampIsTheMachinesLocalTime) {
  TDaemonLogParser parser;
  // The day of the month is padded with a blank, as ctime does.
  const TLogEntry early = parser.Parse("Thu Dec  3 07:05:09 2026 [8] info: prefork: child states: II");
  ASSERT_TRUE(early.time);
  // FromLocal builds the same wall-clock moment in the machine's own zone, so this holds whatever
  // zone the machine uses.
  EXPECT_EQ(*early.time, TDateTime::FromLocal(2026, 12, 3, 7, 5, 9).ToTimePoint());
  // Lines written as the test helper writes them come back as the moment they were made for,
  // through the cache of the zone's offset and past it.
  for (const auto moment : {testing::kNoon, testing::kNoon + 59s, testing::kNoon + 61s, testing::kNoon + 24h * 180}) {
    const TLogEntry entry = parser.Parse(testing::TellLine(moment));
    ASSERT_TRUE(entry.time);
    EXPECT_EQ(*entry.time, moment);
  }
}

TEST(DaemonLogParser, LineWithoutAReadableTimeStampKeepsItsFigures) {
  // Each stamp fails in its own way: missing, another format, an unknown month, day 32, hour 24,
  // or a day February lacks. The line must still parse as learning, only without a time.
  const std::vector<std::string> stamps = {"", "2026-12-13T20:46:38", "Sun Foo 13 20:46:38 2026", "Sun Dec 32 20:46:38 2026",
                                           "Sun Dec 13 24:46:38 2026", "Sun Feb 30 20:46:38 2026"};
  for (const auto& stamp : stamps) {
    SCOPED_TRACE(stamp);
    TDaemonLogParser parser;
    // With no stamp, the line starts directly at the "[7]" process field.
    const std::string line = (stamp.empty() ? "" : stamp + " ") + "[7] info: spamd: Tell: Did nothing for u:1 in 0.0 seconds, 2 bytes";
    const TLogEntry entry = parser.Parse(line);
    EXPECT_EQ(entry.kind, K::lkLearn);
    EXPECT_FALSE(entry.time);
  }
}

TEST(DaemonLogParser, RuleNames) {
  // Upper-case letters, digits and underscores pass, leading underscores included. Blanks, angle
  // brackets, commas, a non-ASCII letter, the empty string and a 129-letter name fail.
  for (const char* name : {"GTUBE", "BAYES_00", "T_SCC_BODY_TEXT_LINE", "__LOCAL_X", "A1"}) EXPECT_TRUE(IsRuleName(name)) << name;
  for (const std::string& name : std::vector<std::string>{"", "A B", "<b>", "A,B", "RÜLE", std::string(129, 'A')}) EXPECT_FALSE(IsRuleName(name)) << name;
}

}  // namespace
}  // namespace qelvar::statistics
