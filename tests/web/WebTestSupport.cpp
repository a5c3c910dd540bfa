/*
 * Helpers shared by the web tests. SampleSnapshot builds a snapshot whose numbers the tests check.
 * TRunningListener wraps TWebListenerProcess around the real listener program and collects its
 * error lines under a lock; the usual order is Start, Publish, WaitForSnapshot, then requests to
 * Port(). HttpRequest sends a single request through cpp-httplib. TPrometheusServer runs a
 * Prometheus server that scrapes the listener and answers instant queries.
 */
#include "WebTestSupport.h"

#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/WaitUntil.h"
#include "platform/TcpClient.h"

namespace qelvar::testing {

web::TDashboardSnapshot SampleSnapshot(std::int64_t pNow, int pMessages) {
  web::TDashboardSnapshot s;
  s.generated = pNow;
  s.serviceSince = pNow - 3600;
  s.status = {{"status", "warning"},   {"exit_code", 1},          {"problems", {"local_tests_only"}},
              {"service_running", true}, {"phase", "running"},     {"service_pid", 4242},
              {"service_since", "2026-01-01T10:00:00Z"},          {"daemon_pid", 4343},
              {"daemon_answers", true},  {"local_tests_only", true}};
  s.supervision.daemonStarts = {{"first_start", 1}, {"schedule", 1}};
  s.supervision.failedStarts = {{"no_rules", 1}};
  s.supervision.rulesUpdates = {{"new_rules", 1}, {"no_new_rules", 2}};
  s.supervision.strayDaemonsEnded = 3;
  s.supervision.lastSuccessfulRulesUpdate = pNow - 7200;
  s.supervision.daemonAnswers = true;
  s.supervision.localTestsOnly = true;
  s.supervision.redisReachable = true;
  // Six bounds and seven counts: the last count is for scans above 5 s.
  s.scanTimes.boundsSeconds = {0.1, 0.2, 0.5, 1, 2, 5};
  s.scanTimes.counts.assign(7, 0);
  web::TSeries day{300, {}};
  web::TSeries hour{60, {}};
  web::TSeries week{3600, {}};
  // Rounds pNow down to a five-minute boundary; 1'800'000'000 is already a multiple of 300.
  const std::int64_t lastBucket = pNow / 300 * 300;
  // Three messages per five minutes, going back from now.
  for (int i = 0; i < pMessages; ++i) {
    const bool spam = i % 3 == 0;
    // i / 3 picks the bucket: messages 0–2 go in the newest, 3–5 one bucket older, and so on.
    const std::int64_t bucket = lastBucket - (i / 3) * 300;
    // Inserting at the front keeps the points oldest first; a new point is made only when the
    // bucket changes.
    if (day.points.empty() || day.points.front().time != bucket) day.points.insert(day.points.begin(), {bucket, 0, 0, 0.3, 0.3});
    web::TSeriesPoint& point = day.points.front();
    (spam ? point.spam : point.ham)++;
    // The point keeps the value written for the last message placed in it.
    point.p95Seconds = 0.4 + 0.1 * (i % 3);
    (spam ? s.mail.spam : s.mail.ham)++;
    s.mail.messages++;
    s.mail.bytes += 2000 + i;
    // 0.4 s, 0.8 s and 1.5 s in turn: one in each of the buckets up to 0.5, 1 and 2 s.
    s.scanTimes.counts[static_cast<std::size_t>(2 + i % 3)]++;
    // Count index 2 + i % 3 is 2, 3 or 4, the buckets up to 0.5, 1 and 2 s. With 36 messages each
    // holds 12, so a third of scans fall at or below 0.5 s and the median lies between 0.5 and 1.
    s.scanTimes.sumSeconds += (i % 3 == 0 ? 0.4 : i % 3 == 1 ? 0.8 : 1.5);
  }
  for (const web::TSeriesPoint& point : day.points) {
    // The hour series keeps points newer than an hour; the week series sums points per hour
    // boundary.
    if (point.time > pNow - 3600) hour.points.push_back(point);
    const std::int64_t hourBucket = point.time / 3600 * 3600;
    // The day points are oldest first, so hour boundaries come in rising order and back() is the
    // current hour.
    if (week.points.empty() || week.points.back().time != hourBucket) week.points.push_back({hourBucket, 0, 0, 0.3, 0.5});
    week.points.back().spam += point.spam;
    week.points.back().ham += point.ham;
  }
  s.series = {{"1h", hour}, {"24h", day}, {"7d", week}};
  s.mail.learningRequests = 2;
  s.mail.unparsedLines = 1;
  // Capped at 36, the 12 five-minute buckets of an hour times three messages.
  s.lastHour = {static_cast<std::uint64_t>(std::min(pMessages, 36)), 1.0 / 3, 0.5, 2};
  s.restarts = {{pNow - 3600, "first_start"}, {pNow - 1800, "schedule"}};
  s.topSpamRules = {{"BAYES_99", 9}, {"URIBL_BLOCKED", 5}, {"<img src=x onerror=alert(1)>", 1}};
  s.topHamRules = {{"BAYES_00", 20}, {"DKIM_VALID", 11}};
  return s;
}

TRunningListener::TRunningListener(const std::string& pAllowed, std::string pAccount)
    : fAllowed(pAllowed), fAccount(std::move(pAccount)), fProcess([this](const std::string& pLine) {
        std::lock_guard<std::mutex> guard(fLock);
        fLines.push_back(pLine);
      }) {}

// Stopping in the destructor ends the listener even when a test returns early on a failed
// assertion.
TRunningListener::~TRunningListener() { fProcess.Stop(); }

bool TRunningListener::Start() {
  fPort = platform::FindFreeLoopbackPort();
  web::TWebListenerCommand command;
  command.program = QELVAR_WEB_PROGRAM;
  command.listenAddress = "127.0.0.1:" + std::to_string(fPort);
  command.allowedIPs = fAllowed;
  command.account = fAccount;
  if (fProcess.Start(command) != 0) return false;
  // Waits until the listener reports listening or ends; the second check turns an ended process
  // into false.
  return WaitUntil([this] { return SawLine("listening on") || fProcess.Ended().has_value(); }) && SawLine("listening on");
}

void TRunningListener::Publish(const web::TDashboardSnapshot& pSnapshot) { fProcess.Publish(pSnapshot); }

bool TRunningListener::WaitForSnapshot(std::int64_t pGenerated) {
  // The trailing comma stops a longer number with the same prefix from matching.
  const std::string marker = "\"generated\":" + std::to_string(pGenerated) + ",";
  return WaitUntil([&] {
    const THttpAnswer answer = HttpRequest(fPort, "GET", "/data.json");
    return answer.status == 200 && answer.body.find(marker) != std::string::npos;
  });
}

std::vector<std::string> TRunningListener::Lines() {
  std::lock_guard<std::mutex> guard(fLock);
  return fLines;
}

bool TRunningListener::SawLine(const std::string& pPart) {
  for (const std::string& line : Lines())
    if (line.find(pPart) != std::string::npos) return true;
  return false;
}

std::string THttpAnswer::Header(const std::string& pName) const {
  const auto found = headers.find(pName);
  return found == headers.end() ? std::string() : found->second;
}

THttpAnswer HttpRequest(int pPort, const std::string& pMethod, const std::string& pPath) {
  httplib::Client client("127.0.0.1", pPort);
  // 10 s to connect and 30 s for each read.
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  httplib::Request request;
  request.method = pMethod;
  request.path = pPath;
  THttpAnswer answer;
  const httplib::Result result = client.send(request);
  // With no response, status stays -1 and body and headers stay empty.
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  // std::multimap compares header names exactly, so Header must be given the case the server used.
  for (const auto& [name, value] : result->headers) answer.headers.emplace(name, value);
  return answer;
}

namespace {

// Percent-encodes every byte except letters, digits and '_', e.g. "{" becomes "%7B" and a space
// "%20".
std::string QueryText(const std::string& pText) {
  std::string encoded;
  for (char c : pText) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') encoded += c;
    else encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return encoded;
}

}  // namespace

TPrometheusServer::TPrometheusServer(const std::string& pProgram, int pTarget) : fPort(platform::FindFreeLoopbackPort()) {
  // The configuration scrapes the target every second with a 1 s timeout, under job name qelvar.
  WriteFile(fFolder.File("prometheus.yml"), fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: qelvar
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                                                        pTarget));
  platform::TSpawnRequest request;
  request.program = pProgram;
  request.arguments = {"--config.file=" + fFolder.File("prometheus.yml"), "--storage.tsdb.path=" + fFolder.File("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(fPort), "--log.level=warn"};
  request.captureOutput = request.captureError = true;
  request.ownGroup = true;
  // Spawn returning 0 means the server was launched; the drain thread starts only then.
  fStarted = platform::Spawn(request, fServer) == 0;
  // Its output is read on the side so that it never blocks on a full pipe.
  if (fStarted) fDrain = std::thread([this] { platform::DrainOutput(fServer.output, fServer.error, platform::cInfinite); });
}

TPrometheusServer::~TPrometheusServer() {
  if (!fStarted) return;
  // The group is killed, then waited for and its status collected; joining last lets the drain
  // thread end once the pipes close.
  platform::KillGroup(fServer.handle);
  platform::WaitForExit(fServer.handle, platform::cInfinite);
  platform::QueryExitStatus(fServer.handle);
  fDrain.join();
}

THttpAnswer TPrometheusServer::Ask(const std::string& pQuery) const {
  return HttpRequest(fPort, "GET", "/api/v1/query?query=" + QueryText(pQuery));
}

std::map<std::string, std::string> TPrometheusServer::Query(const std::string& pQuery, const std::string& pLabel) const {
  const THttpAnswer answer = Ask(pQuery);
  std::map<std::string, std::string> values;
  if (answer.status != 200) return values;
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  // Parsing with exceptions off gives a discarded value on bad JSON, which returns an empty map.
  if (json.is_discarded() || json.value("status", "") != "success") return values;
  for (const auto& series : json["data"]["result"])
    values[series["metric"].value(pLabel, "")] = series["value"][1].get<std::string>();
  return values;
}

}  // namespace qelvar::testing
