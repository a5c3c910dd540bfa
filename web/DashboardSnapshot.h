#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelvar::web {

// What the service publishes about itself for the web listener: everything the status page and
// the metrics show, and nothing else. It holds no password, no Redis server and no user or
// message of the daemon's log; the listener sees only this. Times are seconds since 1970-01-01
// UTC (0: none). A plain value.

// The largest snapshot accepted, as JSON text: a week of hourly buckets, a day of five-minute
// ones and the rest are far below it.
inline constexpr std::size_t kMaxSnapshotBytes = 1024 * 1024;

// Scan times in fixed buckets chosen by the publisher. counts has one entry per bound and one
// more for scans longer than the last bound; each counts its own bucket only (not cumulative).
struct TScanTimes {
  std::vector<double> boundsSeconds;  // ascending
  std::vector<std::uint64_t> counts;
  double sumSeconds = 0;
  bool operator==(const TScanTimes&) const = default;
};

// Daemon starts by cause, failed starts by classification, rules updates by result: the keys
// below, and others the service may add (lower-case letters, digits and "_", at most 40).
inline constexpr const char* kStartCauses[] = {"first_start", "died", "hung", "stopped", "schedule", "new_rules"};
inline constexpr const char* kFailedStartKinds[] = {"unknown", "no_config", "no_rules", "invalid_command_line",
                                                    "not_responding"};
inline constexpr const char* kRulesUpdateResults[] = {"new_rules", "no_new_rules", "channel_failed", "failed",
                                                      "tool_missing"};

struct TSupervision {
  std::map<std::string, std::uint64_t> daemonStarts;
  std::map<std::string, std::uint64_t> failedStarts;
  std::map<std::string, std::uint64_t> rulesUpdates;
  // Daemons the service did not start that it ended before a start of its own.
  std::uint64_t strayDaemonsEnded = 0;
  std::int64_t lastSuccessfulRulesUpdate = 0;
  bool daemonAnswers = false;
  bool localTestsOnly = false;
  std::optional<bool> redisReachable;  // nullopt: no shared store is set
  bool operator==(const TSupervision&) const = default;
};

// Counted since the service started; they only grow.
struct TMailTotals {
  std::uint64_t messages = 0;
  std::uint64_t spam = 0;
  std::uint64_t ham = 0;
  std::uint64_t bytes = 0;
  std::uint64_t learningRequests = 0;
  std::uint64_t unparsedLines = 0;
  bool operator==(const TMailTotals&) const = default;
};

struct TLastHour {
  std::uint64_t messages = 0;
  double spamShare = 0;                      // 0..1; 0 without messages
  std::optional<double> p95ScanSeconds;      // nullopt without messages
  std::uint64_t restarts = 0;                // daemon starts, the first included
  bool operator==(const TLastHour&) const = default;
};

// One bucket of a plot: messages that began in [time, time + bucketSeconds).
struct TSeriesPoint {
  std::int64_t time = 0;
  std::uint64_t spam = 0;
  std::uint64_t ham = 0;
  std::optional<double> p50Seconds;  // nullopt without messages
  std::optional<double> p95Seconds;
  bool operator==(const TSeriesPoint&) const = default;
};

struct TSeries {
  std::int64_t bucketSeconds = 60;
  std::vector<TSeriesPoint> points;  // ascending by time
  bool operator==(const TSeries&) const = default;
};

// The ranges of the page, with their buckets: an hour of minutes, a day of five minutes, a week of
// hours.
inline constexpr const char* kRanges[] = {"1h", "24h", "7d"};

struct TRestartMarker {
  std::int64_t time = 0;
  std::string cause;  // one of kStartCauses (or a further one)
  bool operator==(const TRestartMarker&) const = default;
};

struct TRuleCount {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const TRuleCount&) const = default;
};

struct TDashboardSnapshot {
  std::int64_t generated = 0;
  std::int64_t serviceSince = 0;
  // The object "qelvar --status --json" prints, as it prints it: flat, its values texts,
  // numbers, truth values, null or lists of texts.
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  TSupervision supervision;
  TMailTotals mail;
  TScanTimes scanTimes;
  TLastHour lastHour;
  std::map<std::string, TSeries> series;  // by range (kRanges)
  std::vector<TRestartMarker> restarts;   // ascending by time
  std::vector<TRuleCount> topSpamRules;   // most first
  std::vector<TRuleCount> topHamRules;
  bool operator==(const TDashboardSnapshot&) const = default;
};

// The snapshot as one line of JSON (no line break inside; none at the end).
std::string SnapshotToJson(const TDashboardSnapshot& pSnapshot);
nlohmann::ordered_json SnapshotToJsonValue(const TDashboardSnapshot& pSnapshot);

// Reads a snapshot. nullopt, with the reason in pError when given, for text that is larger than
// kMaxSnapshotBytes, not JSON, nested deeper than a snapshot is, of another shape (a missing
// field, a value of the wrong type, a negative count, an unsorted series, a key that is not a
// plain identifier), or whose status carries anything that looks like a secret. Never throws
// but std::bad_alloc.
std::optional<TDashboardSnapshot> SnapshotFromJson(std::string_view pText, std::string* pError = nullptr);

// The last hour's figures as the "last_hour" object of "/status.json" and of the status command.
nlohmann::ordered_json LastHourJson(const TLastHour& pHour);

// "/status.json": the status object with the last hour's figures added as "last_hour".
std::string StatusDocument(const TDashboardSnapshot& pSnapshot);

}  // namespace qelvar::web
