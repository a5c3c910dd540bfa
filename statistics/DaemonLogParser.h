#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string_view>

namespace qelvar::statistics {

// The one wall-clock time type of the statistics: a point on the system clock (UTC).
using TTimePoint = std::chrono::system_clock::time_point;
// A scan time as the daemon logs it, to a tenth of a second.
using TTenths = std::chrono::duration<std::uint32_t, std::deci>;

// What one line of the daemon's log file says. The daemon writes each line as
//   "<local time as ctime> [<pid>] <level>: <text>"
// for example
//   Sun Dec 13 20:46:38 2026 [8] info: spamd: result: Y 999 - GTUBE,NO_RECEIVED scantime=0.0,size=221,...
enum class TLogLineKind {
  lkCheck,         // a checked message: "spamd: result: ..." with verdict, rules, scan time and size
  lkCheckSummary,  // "spamd: clean message ..." / "spamd: identified spam ...": the same message as
                   // the "result:" line the daemon writes right after it, which is the one counted
  lkLearn,         // a learning (or reporting) request: "spamd: Tell: ..."
  lkOther,         // a well-formed line of the daemon that carries no figure
  lkUnparsed,      // not a line of the daemon's log, or one of the lines above whose fields do not read
};

// What the daemon's own learning did with a checked message ("autolearn=" of its result line).
enum class TAutolearn {
  alNone,  // "no", "unavailable", "disabled", "failed" or anything else
  alHam,
  alSpam,
};

// One parsed line. Holds no user name and no message id: the parser never takes them out of
// the line. `rules` is a view into the parsed line and lives only as long as that line.
struct TLogEntry {
  TLogLineKind kind = TLogLineKind::lkUnparsed;
  // The line's own time stamp, local time of the machine turned into UTC; nullopt when the
  // line has no time stamp in the daemon's default form.
  std::optional<TTimePoint> time;
  // lkCheck and lkCheckSummary:
  bool spam = false;
  TTenths scanTime{0};
  std::uint64_t bytes = 0;
  // lkCheck only:
  TAutolearn autolearn = TAutolearn::alNone;
  std::string_view rules;  // the names of the rules hit, separated by commas; may be empty
  // lkLearn: what the request changed ("Setting local", "Removing local"; both false for "Did
  // nothing").
  bool learned = false;
  bool forgotten = false;
};

// Whether a name from the rules list is a rule's name as the daemon's rules are named
// (letters, digits, underscores; at most 128 characters). The statistics keep no other text.
bool IsRuleName(std::string_view pName);

// Reads lines of the daemon's log. Keeps a small cache for turning local time stamps into
// UTC (one offset per local minute), so one parser should read one log in order. Not
// thread-safe; one owner at a time. Never throws for what a line holds.
class TDaemonLogParser {
 public:
  // pLine without its line break ("\r" at the end is ignored).
  TLogEntry Parse(std::string_view pLine);

 private:
  std::optional<TTimePoint> ParseTimeStamp(std::string_view pStamp);

  std::int64_t fCachedLocalMinute = std::numeric_limits<std::int64_t>::min();
  std::chrono::seconds fCachedOffset{0};
};

}  // namespace qelvar::statistics
