/*
 * Checks the JSON form of a dashboard snapshot. A sample written by SnapshotToJson must read back
 * equal through SnapshotFromJson, empty optional values included. Changed, malformed, oversized or
 * deeply nested text must be refused with a non-empty error and no crash. StatusDocument must give
 * the snapshot's status object plus a last_hour summary.
 */
#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "web/DashboardSnapshot.h"

namespace qelvar::web {
namespace {

using TJson = nlohmann::ordered_json;

TEST(DashboardSnapshot, ReadsBackWhatItWrote) {
  TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 40);
  // Empty optionals in three different places, so the round trip also covers values written as
  // null and read back as empty.
  snapshot.supervision.redisReachable.reset();
  snapshot.lastHour.p95ScanSeconds.reset();
  snapshot.series["24h"].points.front().p50Seconds.reset();
  const std::string text = SnapshotToJson(snapshot);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line of the feed
  std::string error;
  const auto read = SnapshotFromJson(text, &error);
  ASSERT_TRUE(read) << error;
  // The whole snapshot is compared, so any field that writing or reading drops or alters fails
  // here.
  EXPECT_EQ(*read, snapshot);
}

// A valid snapshot's JSON changed by pChange must be refused.
void ExpectRefused(const std::string& pWhat, const std::function<void(TJson&)>& pChange) {
  SCOPED_TRACE(pWhat);
  TJson json = SnapshotToJsonValue(testing::SampleSnapshot(1'800'000'000, 12));
  pChange(json);
  std::string error;
  EXPECT_FALSE(SnapshotFromJson(json.dump(), &error));
  EXPECT_FALSE(error.empty());
}

TEST(DashboardSnapshot, RefusesTextOfAnotherShape) {
  const std::vector<std::pair<std::string, std::function<void(TJson&)>>> cases = {
      {"another format", [](TJson& j) { j["format"] = 2; }},
      {"no mail", [](TJson& j) { j.erase("mail"); }},
      {"a negative count", [](TJson& j) { j["mail"]["spam"] = -1; }},
      {"a count as text", [](TJson& j) { j["mail"]["spam"] = "7"; }},
      {"a fractional count", [](TJson& j) { j["mail"]["ham"] = 1.5; }},
      {"a share above 1", [](TJson& j) { j["last_hour"]["spam_share"] = 1.5; }},
      {"a cause that is no identifier", [](TJson& j) { j["supervision"]["daemon_starts"]["x\" 1\nevil{"] = 1; }},
      {"counts that do not fit the bounds", [](TJson& j) { j["scan_time"]["counts"].push_back(1); }},
      {"bounds not ascending", [](TJson& j) { j["scan_time"]["bounds"][1] = 0.05; }},
      {"points out of order", [](TJson& j) { std::swap(j["series"]["24h"]["points"][0], j["series"]["24h"]["points"][1]); }},
      {"a point of four values", [](TJson& j) { j["series"]["24h"]["points"][0].erase(4); }},
      {"a rule name with a line break", [](TJson& j) { j["top_rules"]["spam"][0][0] = "A\nB"; }},
      {"an empty rule name", [](TJson& j) { j["top_rules"]["ham"][0][0] = ""; }},
      {"a password in the status", [](TJson& j) { j["status"]["redis_password"] = "s3cret"; }},
      {"a nested status", [](TJson& j) { j["status"]["daemon"] = {{"pid", 1}}; }},
      {"a Redis answer that is no truth value", [](TJson& j) { j["supervision"]["redis_reachable"] = "yes"; }},
      {"too many points", [](TJson& j) { j["series"]["7d"]["points"] = TJson::array(); for (int i = 0; i < 5000; ++i) j["series"]["7d"]["points"].push_back({i + 1, 0, 0, nullptr, nullptr}); }},
  };
  // Each case runs under its own trace name, so a failure names the change that was let through.
  for (const auto& [what, change] : cases) ExpectRefused(what, change);
}

TEST(DashboardSnapshot, RefusesBrokenLargeAndDeepTextWithoutFailing) {
  // Well-formed JSON nested a hundred thousand arrays deep; it must come back as a refusal rather
  // than end the test run.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The padding alone is kMaxSnapshotBytes long, so with its wrapper this well-formed text is just
  // over the size limit and must be refused for its size.
  const std::string large = "{\"pad\":\"" + std::string(kMaxSnapshotBytes, 'x') + "\"}";
  const std::string cases[] = {"", "{", "null", "[1,2]", "{\"format\":1}", "\xff\xfe", deep, large,
                               SnapshotToJson(testing::SampleSnapshot(1'800'000'000, 3)) + "garbage"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string error;
    EXPECT_FALSE(SnapshotFromJson(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(DashboardSnapshot, StatusDocumentIsTheStatusWithTheLastHour) {
  const TDashboardSnapshot snapshot = testing::SampleSnapshot(1'800'000'000, 12);
  const TJson document = TJson::parse(StatusDocument(snapshot));
  TJson expected = snapshot.status;
  // The expected values are those the 12-message sample should give. The spam share is compared as
  // the double 1.0 / 3, so the document must carry it to full precision.
  expected["last_hour"] = {{"messages", 12}, {"spam_share", 1.0 / 3}, {"p95_scan_seconds", 0.5}, {"restarts", 2}};
  EXPECT_EQ(document, expected);
}

}  // namespace
}  // namespace qelvar::web
