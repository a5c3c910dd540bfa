/*
 * Renders a snapshot as Prometheus text exposition. TWriter appends to one string: Family writes
 * the HELP and TYPE lines, and Sample writes value lines, with or without one label. RenderMetrics
 * walks the snapshot section by section in a fixed order. It writes the metadata of a metric
 * family only when it will write that family's samples, so optional values such as the status
 * code, the Redis state and the last-hour p95 leave out the whole family. A null snapshot stops
 * after the availability metric.
 */
#include "web/MetricsText.h"

#include <fmt/format.h>

namespace qelvar::web {
namespace {

// A label value as the format wants it: backslash, double quote and line break escaped.
std::string LabelValue(const std::string& pText) {
  // Every other character, other control characters included, is copied unchanged.
  std::string escaped;
  escaped.reserve(pText.size());
  for (char c : pText) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return escaped;
}

// Numbers as the format reads them: the shortest text that reads back as the same double.
std::string Number(double pValue) { return fmt::format("{}", pValue); }

// Collects the exposition text. Take hands it over once, at the end.
class TWriter {
 public:
  // HELP comes before TYPE, and each is written once per family, before that family's samples.
  void Family(const char* pName, const char* pType, const char* pHelp) {
    fmt::format_to(std::back_inserter(fText), "# HELP {} {}\n# TYPE {} {}\n", pName, pHelp, pName, pType);
  }
  template <typename T>
  void Sample(const char* pName, T pValue) {
    // fmt writes integers as digits and strings as they are, so callers pass doubles already
    // converted by Number.
    fmt::format_to(std::back_inserter(fText), "{} {}\n", pName, pValue);
  }
  template <typename T>
  void Sample(const char* pName, const char* pLabel, const std::string& pLabelValue, T pValue) {
    // The doubled braces are literal braces. For example, this writes
    // qelvar_messages_total{verdict="ham"} 12.
    fmt::format_to(std::back_inserter(fText), "{}{{{}=\"{}\"}} {}\n", pName, pLabel, LabelValue(pLabelValue), pValue);
  }
  // One family of counters by label: each known value, then any further ones the snapshot has.
  template <std::size_t N>
  void Counters(const char* pName, const char* pHelp, const char* pLabel, const char* const (&pKnown)[N],
                const std::map<std::string, std::uint64_t>& pCounts) {
    Family(pName, "counter", pHelp);
    // Missing known labels start at 0, and the snapshot's counts override them; keys it adds are
    // kept. Because std::map sorts its keys, samples come out in alphabetical order. With known
    // {"died", "hung"} and counts {"zzz": 2, "died": 1}, the output is died 1, hung 0, zzz 2.
    std::map<std::string, std::uint64_t> all;
    for (const char* known : pKnown) all[known] = 0;
    for (const auto& [key, count] : pCounts) all[key] = count;
    for (const auto& [key, count] : all) Sample(pName, pLabel, key, count);
  }
  // Moves the text out; calling it again gives what was written since.
  std::string Take() { return std::move(fText); }

 private:
  std::string fText;
};

}  // namespace

// Callers pass nullptr when no snapshot has arrived yet.
std::string RenderMetrics(const TDashboardSnapshot* pSnapshot) {
  TWriter out;
  out.Family("qelvar_snapshot_available", "gauge",
             "Whether the web listener has received the service's state (1) or not yet (0).");
  out.Sample("qelvar_snapshot_available", pSnapshot != nullptr ? 1 : 0);
  // Only the availability family is written without a snapshot.
  if (pSnapshot == nullptr) return out.Take();
  const TDashboardSnapshot& s = *pSnapshot;

  out.Family("qelvar_snapshot_time_seconds", "gauge", "When the service made the state shown here (Unix time).");
  out.Sample("qelvar_snapshot_time_seconds", s.generated);
  out.Family("qelvar_service_start_time_seconds", "gauge", "When the service started (Unix time).");
  out.Sample("qelvar_service_start_time_seconds", s.serviceSince);
  const auto code = s.status.find("exit_code");
  // Written only when the status holds an integer "exit_code"; otherwise the family is left out
  // entirely.
  if (code != s.status.end() && code->is_number_integer()) {
    out.Family("qelvar_status_code", "gauge",
               "The service's overall state as qelvar --status reports it: 0 ok, 1 warning, 2 critical, 3 unknown.");
    out.Sample("qelvar_status_code", code->get<int>());
  }

  const TSupervision& v = s.supervision;
  out.Family("qelvar_daemon_up", "gauge", "Whether the SpamAssassin daemon answered its last check (1) or not (0).");
  out.Sample("qelvar_daemon_up", v.daemonAnswers ? 1 : 0);
  out.Counters("qelvar_daemon_starts_total", "Starts of the SpamAssassin daemon since the service started, by cause.",
               "cause", kStartCauses, v.daemonStarts);
  out.Counters("qelvar_daemon_failed_starts_total",
               "Starts of the SpamAssassin daemon that failed since the service started, by what was found.", "kind",
               kFailedStartKinds, v.failedStarts);
  out.Counters("qelvar_rules_updates_total", "Runs of the rules update since the service started, by result.", "result",
               kRulesUpdateResults, v.rulesUpdates);
  out.Family("qelvar_stray_daemons_ended_total", "counter",
             "Daemon processes the service did not start that it ended before a start of its own, since the service started.");
  out.Sample("qelvar_stray_daemons_ended_total", v.strayDaemonsEnded);
  out.Family("qelvar_rules_update_last_success_time_seconds", "gauge",
             "When the last successful rules update began (Unix time; 0 for none known).");
  out.Sample("qelvar_rules_update_last_success_time_seconds", v.lastSuccessfulRulesUpdate);
  out.Family("qelvar_local_tests_only", "gauge",
             "Whether the daemon runs with local tests only (1), for want of an internet connection, or not (0).");
  out.Sample("qelvar_local_tests_only", v.localTestsOnly ? 1 : 0);
  // Left out when no shared store is configured, rather than reported as 0.
  if (v.redisReachable) {
    out.Family("qelvar_bayes_store_up", "gauge", "Whether the shared Bayes store (Redis) was reachable at the last look.");
    out.Sample("qelvar_bayes_store_up", *v.redisReachable ? 1 : 0);
  }

  const TMailTotals& m = s.mail;
  out.Family("qelvar_messages_total", "counter", "Messages the daemon checked since the service started, by verdict.");
  // One family with two labelled samples.
  out.Sample("qelvar_messages_total", "verdict", "ham", m.ham);
  out.Sample("qelvar_messages_total", "verdict", "spam", m.spam);
  out.Family("qelvar_message_bytes_total", "counter", "Bytes of the messages the daemon checked since the service started.");
  out.Sample("qelvar_message_bytes_total", m.bytes);
  out.Family("qelvar_learning_requests_total", "counter", "Learning requests the daemon handled since the service started.");
  out.Sample("qelvar_learning_requests_total", m.learningRequests);
  out.Family("qelvar_log_unparsed_lines_total", "counter",
             "Lines of the daemon's log that could not be read as a message or learning request.");
  out.Sample("qelvar_log_unparsed_lines_total", m.unparsedLines);

  out.Family("qelvar_scan_duration_seconds", "histogram", "Time the daemon took to check a message.");
  // Counts are per bucket in the snapshot, but the format wants running totals. Bounds [0.1, 1]
  // with counts [3, 2, 1] give le="0.1" 3, le="1" 5 and le="+Inf" 6.
  std::uint64_t cumulative = 0;
  const TScanTimes& t = s.scanTimes;
  for (std::size_t i = 0; i < t.counts.size(); ++i) {
    cumulative += t.counts[i];
    out.Sample("qelvar_scan_duration_seconds_bucket", "le", i < t.boundsSeconds.size() ? Number(t.boundsSeconds[i]) : "+Inf",
               cumulative);
  }
  // A snapshot built without counts still gets the +Inf bucket that every histogram has.
  if (t.counts.empty()) out.Sample("qelvar_scan_duration_seconds_bucket", "le", "+Inf", 0);
  out.Sample("qelvar_scan_duration_seconds_sum", Number(t.sumSeconds));
  // The last running total is the number of scans, so it equals the +Inf bucket.
  out.Sample("qelvar_scan_duration_seconds_count", cumulative);

  const TLastHour& h = s.lastHour;
  out.Family("qelvar_last_hour_messages", "gauge", "Messages checked in the last hour.");
  out.Sample("qelvar_last_hour_messages", h.messages);
  out.Family("qelvar_last_hour_spam_ratio", "gauge", "Share of spam among the messages of the last hour (0 to 1).");
  out.Sample("qelvar_last_hour_spam_ratio", Number(h.spamShare));
  // Absent when the last hour had no messages.
  if (h.p95ScanSeconds) {
    out.Family("qelvar_last_hour_scan_p95_seconds", "gauge", "Scan time that 95 % of the last hour's messages did not exceed.");
    out.Sample("qelvar_last_hour_scan_p95_seconds", Number(*h.p95ScanSeconds));
  }
  out.Family("qelvar_last_hour_daemon_restarts", "gauge", "Starts of the daemon in the last hour, the first one included.");
  out.Sample("qelvar_last_hour_daemon_restarts", h.restarts);
  return out.Take();
}

}  // namespace qelvar::web
