/*
 * Converts a TDashboardSnapshot to and from one line of JSON, and builds the status document from
 * it. Writing builds an ordered_json whose keys come in a fixed order, then dumps it on one line.
 * Reading first checks the text's size and nesting with a parser callback. Parse then walks the
 * tree through small helpers, and each of them throws EShape with a reason naming the key at
 * fault. SnapshotFromJson catches that and returns nullopt with the reason. LastHourJson is shared
 * by the snapshot writer and by StatusDocument, so both carry the same "last_hour" layout.
 */
#include "web/DashboardSnapshot.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qelvar::web {
namespace {

using TJson = nlohmann::ordered_json;

// The format of the snapshot's text; a reader refuses another.
constexpr int kFormat = 1;
// Nesting deeper than this is not a snapshot (a point list inside a series inside "series" is 4).
constexpr int kMaxDepth = 6;
// Caps on list and object sizes, checked before any item is read, so an oversized list is refused
// without parsing its items. kMaxBounds also limits "counts" to one more entry (65).
constexpr std::size_t kMaxPoints = 4096;
constexpr std::size_t kMaxRestarts = 4096;
constexpr std::size_t kMaxRules = 200;
constexpr std::size_t kMaxBounds = 64;
constexpr std::size_t kMaxKeys = 64;
constexpr std::size_t kMaxNameLength = 200;

// Why a text is not a snapshot.
class EShape : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// nullopt is written as JSON null, which OptionalSeconds reads back as nullopt.
TJson Optional(const std::optional<double>& pValue) { return pValue ? TJson(*pValue) : TJson(); }

// Every required key goes through here, so a missing key always gives a reason naming that key.
const TJson& Field(const TJson& pObject, const char* pKey) {
  const auto found = pObject.find(pKey);
  if (found == pObject.end()) throw EShape(std::string("\"") + pKey + "\" is missing");
  return *found;
}

const TJson& Object(const TJson& pObject, const char* pKey) {
  const TJson& value = Field(pObject, pKey);
  if (!value.is_object()) throw EShape(std::string("\"") + pKey + "\" is not an object");
  return value;
}

// The size is checked before the caller iterates, so an overlong list fails here, whatever its
// items hold.
const TJson& Array(const TJson& pObject, const char* pKey, std::size_t pMax) {
  const TJson& value = Field(pObject, pKey);
  if (!value.is_array()) throw EShape(std::string("\"") + pKey + "\" is not a list");
  if (value.size() > pMax) throw EShape(std::string("\"") + pKey + "\" is too long");
  return value;
}

// Accepts an unsigned value or a signed integer of at least 0. A float is refused even if whole:
// -1, 2.5 and 3.0 all fail.
std::uint64_t Count(const TJson& pValue, const char* pWhat) {
  if (!pValue.is_number_unsigned() && !(pValue.is_number_integer() && pValue.get<std::int64_t>() >= 0))
    throw EShape(std::string("\"") + pWhat + "\" is not a count");
  return pValue.get<std::uint64_t>();
}
std::uint64_t CountField(const TJson& pObject, const char* pKey) { return Count(Field(pObject, pKey), pKey); }

// Only a non-negative integer is accepted. 0 is allowed and means "none" for times such as the
// last rules update.
std::int64_t Time(const TJson& pValue, const char* pWhat) {
  if (!pValue.is_number_integer() || pValue.get<std::int64_t>() < 0)
    throw EShape(std::string("\"") + pWhat + "\" is not a time");
  return pValue.get<std::int64_t>();
}

// Integers are accepted too, since is_number covers them. NaN, infinities and negatives are
// refused. Also used for spam_share and the scan-time bounds, which are not seconds in every case.
double Seconds(const TJson& pValue, const char* pWhat) {
  if (!pValue.is_number() || !std::isfinite(pValue.get<double>()) || pValue.get<double>() < 0)
    throw EShape(std::string("\"") + pWhat + "\" is not a number of seconds");
  return pValue.get<double>();
}

// null means "no value", for example a bucket without messages.
std::optional<double> OptionalSeconds(const TJson& pValue, const char* pWhat) {
  if (pValue.is_null()) return std::nullopt;
  return Seconds(pValue, pWhat);
}

bool Flag(const TJson& pObject, const char* pKey) {
  const TJson& value = Field(pObject, pKey);
  if (!value.is_boolean()) throw EShape(std::string("\"") + pKey + "\" is not true or false");
  return value.get<bool>();
}

// A key that becomes a label value of a metric: a plain identifier.
bool IsIdentifier(const std::string& pText) {
  // These keys end up as label values in the metrics text. "died" and "new_rules" pass; "Died",
  // "new-rules" and keys over 40 characters fail.
  return !pText.empty() && pText.size() <= 40 &&
         std::all_of(pText.begin(), pText.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A rule's name as the log gave it: shown escaped, but never a control character.
bool IsPrintableName(const std::string& pText) {
  // Bytes from 0x80 up pass, so UTF-8 names are kept. Invalid UTF-8 is dealt with later, when the
  // text is dumped with replacement.
  return !pText.empty() && pText.size() <= kMaxNameLength &&
         std::none_of(pText.begin(), pText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A map of identifier keys to counts. A bad key or a bad count refuses the whole snapshot; it is
// never skipped.
std::map<std::string, std::uint64_t> Counters(const TJson& pObject, const char* pKey) {
  const TJson& value = Object(pObject, pKey);
  if (value.size() > kMaxKeys) throw EShape(std::string("\"") + pKey + "\" has too many keys");
  std::map<std::string, std::uint64_t> counters;
  for (const auto& [name, count] : value.items()) {
    if (!IsIdentifier(name)) throw EShape(std::string("\"") + pKey + "\" has a key that is not an identifier");
    counters[name] = Count(count, pKey);
  }
  return counters;
}

// A word in a key of the status object that would say it holds a secret: such a key is never
// passed on, whatever produced it.
bool LooksSecret(std::string pKey) {
  // Lower-cased first, so "Password" matches "pass". Each word matches anywhere in the key, so
  // "api_token_path" counts too.
  std::transform(pKey.begin(), pKey.end(), pKey.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"pass", "secret", "token", "credential", "auth"})
    if (pKey.find(word) != std::string::npos) return true;
  return false;
}

// Returns the object unchanged once every key and value passes. A key that looks secret refuses
// the whole snapshot rather than being dropped. Each value must be a scalar or null, or a list of
// at most 64 texts.
TJson Status(const TJson& pValue) {
  if (!pValue.is_object()) throw EShape("\"status\" is not an object");
  if (pValue.size() > kMaxKeys) throw EShape("\"status\" has too many keys");
  for (const auto& [key, value] : pValue.items()) {
    if (LooksSecret(key)) throw EShape("\"status\" has a key that may hold a secret");
    const bool flat = value.is_string() || value.is_number() || value.is_boolean() || value.is_null();
    const bool texts = value.is_array() && value.size() <= kMaxKeys &&
                       std::all_of(value.begin(), value.end(), [](const TJson& pItem) { return pItem.is_string(); });
    if (!flat && !texts) throw EShape("\"status\" is not flat");
  }
  return pValue;
}

// pRange only names the series in the reasons given.
TSeries Series(const TJson& pValue, const std::string& pRange) {
  if (!pValue.is_object()) throw EShape("series \"" + pRange + "\" is not an object");
  TSeries series;
  series.bucketSeconds = Time(Field(pValue, "bucket_seconds"), "bucket_seconds");
  // Time already refuses negatives; this also refuses 0, so every bucket is at least one second.
  if (series.bucketSeconds <= 0) throw EShape("series \"" + pRange + "\" has no bucket size");
  for (const TJson& point : Array(pValue, "points", kMaxPoints)) {
    if (!point.is_array() || point.size() != 5) throw EShape("a point of \"" + pRange + "\" is not [time, spam, ham, p50, p95]");
    // The order of the initialiser follows the fields of TSeriesPoint and the five slots written
    // by SnapshotToJsonValue.
    TSeriesPoint parsed{Time(point[0], "time"), Count(point[1], "spam"), Count(point[2], "ham"),
                        OptionalSeconds(point[3], "p50"), OptionalSeconds(point[4], "p95")};
    // Strictly ascending: a repeated time is refused as well as an earlier one.
    if (!series.points.empty() && parsed.time <= series.points.back().time)
      throw EShape("the points of \"" + pRange + "\" are not in time order");
    series.points.push_back(parsed);
  }
  return series;
}

// The rules keep the order given; nothing here sorts them or removes duplicates.
std::vector<TRuleCount> Rules(const TJson& pObject, const char* pKey) {
  std::vector<TRuleCount> rules;
  for (const TJson& rule : Array(pObject, pKey, kMaxRules)) {
    if (!rule.is_array() || rule.size() != 2 || !rule[0].is_string()) throw EShape("a rule is not [name, count]");
    TRuleCount parsed{rule[0].get<std::string>(), Count(rule[1], "count")};
    // Checked after the conversion, so the length limit applies to the string as read.
    if (!IsPrintableName(parsed.name)) throw EShape("a rule's name is empty, too long or holds control characters");
    rules.push_back(std::move(parsed));
  }
  return rules;
}

// Fields are checked in document order, and the first failure ends the parse with its reason.
TDashboardSnapshot Parse(const TJson& pRoot) {
  if (!pRoot.is_object()) throw EShape("not an object");
  const TJson& format = Field(pRoot, "format");
  // The format must be the integer 1; 1.0 or "1" is refused.
  if (!format.is_number_integer() || format.get<int>() != kFormat) throw EShape("a format other than 1");
  TDashboardSnapshot snapshot;
  snapshot.generated = Time(Field(pRoot, "generated"), "generated");
  snapshot.serviceSince = Time(Field(pRoot, "service_since"), "service_since");
  snapshot.status = Status(Field(pRoot, "status"));

  const TJson& supervision = Object(pRoot, "supervision");
  snapshot.supervision.daemonStarts = Counters(supervision, "daemon_starts");
  snapshot.supervision.failedStarts = Counters(supervision, "failed_starts");
  snapshot.supervision.rulesUpdates = Counters(supervision, "rules_updates");
  snapshot.supervision.strayDaemonsEnded = CountField(supervision, "stray_daemons_ended");
  snapshot.supervision.lastSuccessfulRulesUpdate =
      Time(Field(supervision, "last_successful_rules_update"), "last_successful_rules_update");
  snapshot.supervision.daemonAnswers = Flag(supervision, "daemon_answers");
  snapshot.supervision.localTestsOnly = Flag(supervision, "local_tests_only");
  // The key must be present. null leaves redisReachable as nullopt, and any value other than a
  // boolean is refused.
  const TJson& redis = Field(supervision, "redis_reachable");
  if (!redis.is_null() && !redis.is_boolean()) throw EShape("\"redis_reachable\" is not true, false or null");
  if (redis.is_boolean()) snapshot.supervision.redisReachable = redis.get<bool>();

  const TJson& mail = Object(pRoot, "mail");
  // Aggregate initialisation in the field order of TMailTotals: messages, spam, ham, bytes,
  // learning_requests, unparsed_lines.
  snapshot.mail = {CountField(mail, "messages"), CountField(mail, "spam"), CountField(mail, "ham"),
                   CountField(mail, "bytes"), CountField(mail, "learning_requests"), CountField(mail, "unparsed_lines")};

  const TJson& scan = Object(pRoot, "scan_time");
  // The bounds must be strictly ascending: [0.1, 0.5, 2] passes, [0.1, 0.1] fails.
  for (const TJson& bound : Array(scan, "bounds", kMaxBounds)) {
    const double seconds = Seconds(bound, "bounds");
    if (!snapshot.scanTimes.boundsSeconds.empty() && seconds <= snapshot.scanTimes.boundsSeconds.back())
      throw EShape("the scan-time bounds are not ascending");
    snapshot.scanTimes.boundsSeconds.push_back(seconds);
  }
  for (const TJson& count : Array(scan, "counts", kMaxBounds + 1)) snapshot.scanTimes.counts.push_back(Count(count, "counts"));
  // One count per bound plus the overflow bucket. Three bounds need exactly four counts.
  if (snapshot.scanTimes.counts.size() != snapshot.scanTimes.boundsSeconds.size() + 1)
    throw EShape("the scan-time counts do not fit the bounds");
  snapshot.scanTimes.sumSeconds = Seconds(Field(scan, "sum"), "sum");

  const TJson& hour = Object(pRoot, "last_hour");
  snapshot.lastHour.messages = CountField(hour, "messages");
  snapshot.lastHour.spamShare = Seconds(Field(hour, "spam_share"), "spam_share");
  // Seconds has already refused negatives, so this keeps the share within 0..1.
  if (snapshot.lastHour.spamShare > 1) throw EShape("\"spam_share\" is above 1");
  snapshot.lastHour.p95ScanSeconds = OptionalSeconds(Field(hour, "p95_scan_seconds"), "p95_scan_seconds");
  snapshot.lastHour.restarts = CountField(hour, "restarts");

  const TJson& series = Object(pRoot, "series");
  // Only the names in kRanges are looked up. Other keys in "series" are ignored, and a range that
  // is absent simply has no entry in the map.
  for (const char* range : kRanges) {
    const auto found = series.find(range);
    if (found != series.end()) snapshot.series[range] = Series(*found, range);
  }

  for (const TJson& restart : Array(pRoot, "restarts", kMaxRestarts)) {
    if (!restart.is_object()) throw EShape("a restart is not an object");
    TRestartMarker marker{Time(Field(restart, "time"), "time"), {}};
    const TJson& cause = Field(restart, "cause");
    if (!cause.is_string() || !IsIdentifier(cause.get<std::string>())) throw EShape("a restart's cause is not an identifier");
    marker.cause = cause.get<std::string>();
    // Unlike series points, restarts with equal times are allowed; only a step backwards is
    // refused.
    if (!snapshot.restarts.empty() && marker.time < snapshot.restarts.back().time)
      throw EShape("the restarts are not in time order");
    snapshot.restarts.push_back(std::move(marker));
  }

  const TJson& rules = Object(pRoot, "top_rules");
  snapshot.topSpamRules = Rules(rules, "spam");
  snapshot.topHamRules = Rules(rules, "ham");
  return snapshot;
}

}  // namespace

// Key order here is the order of "last_hour" in both the snapshot and the status document.
TJson LastHourJson(const TLastHour& pHour) {
  return {{"messages", pHour.messages}, {"spam_share", pHour.spamShare},
          {"p95_scan_seconds", Optional(pHour.p95ScanSeconds)}, {"restarts", pHour.restarts}};
}

// Mirrors Parse key by key, so its output passes SnapshotFromJson when the snapshot's values stay
// within the reader's limits.
TJson SnapshotToJsonValue(const TDashboardSnapshot& pSnapshot) {
  TJson json;
  json["format"] = kFormat;
  json["generated"] = pSnapshot.generated;
  json["service_since"] = pSnapshot.serviceSince;
  // A status that is not an object is written as {}, which the reader's Status accepts.
  json["status"] = pSnapshot.status.is_object() ? pSnapshot.status : TJson::object();

  const TSupervision& s = pSnapshot.supervision;
  TJson supervision;
  supervision["daemon_starts"] = s.daemonStarts;
  supervision["failed_starts"] = s.failedStarts;
  supervision["rules_updates"] = s.rulesUpdates;
  supervision["stray_daemons_ended"] = s.strayDaemonsEnded;
  supervision["last_successful_rules_update"] = s.lastSuccessfulRulesUpdate;
  supervision["daemon_answers"] = s.daemonAnswers;
  supervision["local_tests_only"] = s.localTestsOnly;
  // nullopt becomes null, the one value besides true and false that the reader takes for this key.
  supervision["redis_reachable"] = s.redisReachable ? TJson(*s.redisReachable) : TJson();
  json["supervision"] = std::move(supervision);

  const TMailTotals& m = pSnapshot.mail;
  json["mail"] = {{"messages", m.messages}, {"spam", m.spam}, {"ham", m.ham}, {"bytes", m.bytes},
                  {"learning_requests", m.learningRequests}, {"unparsed_lines", m.unparsedLines}};

  json["scan_time"] = {{"bounds", pSnapshot.scanTimes.boundsSeconds},
                       {"counts", pSnapshot.scanTimes.counts},
                       {"sum", pSnapshot.scanTimes.sumSeconds}};

  json["last_hour"] = LastHourJson(pSnapshot.lastHour);

  // Starts as an empty object rather than null, because the reader requires "series" to be an
  // object even with no ranges.
  TJson series = TJson::object();
  for (const auto& [range, values] : pSnapshot.series) {
    TJson points = TJson::array();
    for (const TSeriesPoint& point : values.points)
      points.push_back(TJson::array({point.time, point.spam, point.ham, Optional(point.p50Seconds), Optional(point.p95Seconds)}));
    series[range] = {{"bucket_seconds", values.bucketSeconds}, {"points", std::move(points)}};
  }
  json["series"] = std::move(series);

  TJson restarts = TJson::array();
  for (const TRestartMarker& restart : pSnapshot.restarts) restarts.push_back({{"time", restart.time}, {"cause", restart.cause}});
  json["restarts"] = std::move(restarts);

  const auto rules = [](const std::vector<TRuleCount>& pRules) {
    TJson list = TJson::array();
    for (const TRuleCount& rule : pRules) list.push_back(TJson::array({rule.name, rule.count}));
    return list;
  };
  json["top_rules"] = {{"spam", rules(pSnapshot.topSpamRules)}, {"ham", rules(pSnapshot.topHamRules)}};
  return json;
}

// Indent -1 keeps everything on one line, and ensure_ascii false leaves UTF-8 as it is.
std::string SnapshotToJson(const TDashboardSnapshot& pSnapshot) {
  // A name that is not UTF-8 is replaced, never a reason to fail: the log is outside input.
  return SnapshotToJsonValue(pSnapshot).dump(-1, ' ', false, TJson::error_handler_t::replace);
}

std::optional<TDashboardSnapshot> SnapshotFromJson(std::string_view pText, std::string* pError) {
  const auto refuse = [pError](const std::string& pReason) -> std::optional<TDashboardSnapshot> {
    if (pError != nullptr) *pError = pReason;
    return std::nullopt;
  };
  // Checked before any parsing, so oversized text costs only this comparison.
  if (pText.size() > kMaxSnapshotBytes) return refuse("larger than " + std::to_string(kMaxSnapshotBytes) + " bytes");
  bool tooDeep = false;
  // The parser itself keeps no stack of its own per level; values below the limit are dropped as
  // they are read, so that a deep text costs nothing and is then refused.
  const TJson::parser_callback_t limitDepth = [&tooDeep](int pDepth, TJson::parse_event_t, TJson&) {
    if (pDepth > kMaxDepth) tooDeep = true;
    return pDepth <= kMaxDepth;
  };
  // With allow_exceptions false, a syntax error gives a discarded value instead of throwing.
  const TJson root = TJson::parse(pText.begin(), pText.end(), limitDepth, false);
  // Checked before is_discarded, because discarding deep parts can still leave a root that looks
  // valid.
  if (tooDeep) return refuse("nested too deep");
  if (root.is_discarded()) return refuse("not JSON");
  try {
    return Parse(root);
  } catch (const EShape& error) {
    return refuse(error.what());
  } catch (const nlohmann::json::exception& error) {
    // Covers errors raised by the library during conversions, for example in get.
    return refuse(error.what());
  }
}

// The status object with "last_hour" set over any key of that name, dumped on one line ending in a
// line break, unlike SnapshotToJson.
std::string StatusDocument(const TDashboardSnapshot& pSnapshot) {
  TJson document = pSnapshot.status.is_object() ? pSnapshot.status : TJson::object();
  document["last_hour"] = LastHourJson(pSnapshot.lastHour);
  return document.dump(-1, ' ', false, TJson::error_handler_t::replace) + "\n";
}

}  // namespace qelvar::web
