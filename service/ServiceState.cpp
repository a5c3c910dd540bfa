/*
 * Keeps and reads the file in which the running service records what it does now, and turns it
 * into the report of "qelvar --status". The service side is TServiceStateFile::Write, which
 * serializes a TServiceActivity as "key=value" lines and writes it only when the content changes.
 * The reader side is RunStatusCommand: it reads the file, fills the probes it was not given
 * (instance lock, process check, daemon PING, clock) and passes everything to EvaluateStatus.
 * EvaluateStatus returns a TStatusReport with a monitoring exit code and problem identifiers,
 * which StatusText or StatusJson prints, with LastHourFigures adding the last hour. Times
 * throughout are UTC seconds, with 0 meaning none.
 */
#include "service/ServiceState.h"

#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "messages/MessageManager.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "service/HangDetector.h"
#include "spamd/SpamD.h"
#include "statistics/StatisticsFile.h"
#include "support/DateTime.h"
#include "support/PathUtils.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

using namespace std::chrono;

// A state file is a few hundred bytes: anything much larger is not one.
constexpr std::size_t kStateFileLimit = 64 * 1024;
// Used for the overdue check of rules updates, which allows two intervals: with an interval of 7
// days that is 2 * 7 * 86400 = 1,209,600 seconds.
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

const char* Bool(bool pValue) { return pValue ? "true" : "false"; }

// Only the exact lowercase words that Bool writes are accepted; "True" or an empty value fails,
// and with it the whole state file.
std::optional<bool> ParseBool(std::string_view pText) {
  if (pText == "true") return true;
  if (pText == "false") return false;
  return std::nullopt;
}

// Date and time for a person, in local time.
std::string Local(std::int64_t pSeconds) {
  const TDateTime::TFields f = TDateTime::FromTimePoint(system_clock::time_point(seconds(pSeconds))).Decode();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

// Only hour and minute, for the short line of StatusLine.
std::string LocalTimeOfDay(std::int64_t pSeconds) {
  const TDateTime::TFields f = TDateTime::FromTimePoint(system_clock::time_point(seconds(pSeconds))).Decode();
  return fmt::format("{:02}:{:02}", f.Hour, f.Minute);
}

// JSON's null where a time or process is unknown.
nlohmann::ordered_json JsonTime(std::int64_t pSeconds) {
  // FormatUtc would give an empty string for 0; JSON gets null instead, so a missing time is not
  // mistaken for a text.
  return pSeconds == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(FormatUtc(pSeconds));
}
nlohmann::ordered_json JsonPid(TProcessId pPid) {
  return pPid == cNoProcess ? nlohmann::ordered_json() : nlohmann::ordered_json(pPid);
}
nlohmann::ordered_json JsonText(const std::string& pText) {
  return pText.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(pText);
}

// The person's text of a rules update's result.
std::string ResultText(const std::string& pResult) {
  if (pResult == "running") return Tr("running now");
  if (pResult == "new_rules") return Tr("new rules installed");
  if (pResult == "no_new_rules") return Tr("no new rules available");
  if (pResult == "channel_failed") return Tr("failed for at least one channel");
  if (pResult == "failed") return Tr("failed");
  if (pResult == "tool_missing") return Tr("update tool missing");
  if (pResult == "ended_by_stop") return Tr("ended by the service's stop");
  // A result this reader does not know is shown as it stands rather than dropped.
  return pResult;
}

std::string ProblemText(const std::string& pProblem) {
  if (pProblem == "service_down") return Tr("the service is not running");
  if (pProblem == "service_stopping") return Tr("the service is stopping");
  if (pProblem == "state_unreadable") return Tr("the service's state cannot be read");
  if (pProblem == "daemon_down") return Tr("the SpamAssassin daemon is not running");
  if (pProblem == "daemon_not_answering") return Tr("the SpamAssassin daemon does not answer PING");
  if (pProblem == "state_stale") return Tr("the service's state is out of date");
  if (pProblem == "service_starting") return Tr("the service is starting");
  if (pProblem == "local_tests_only") return Tr("the daemon uses local tests only (no internet connection)");
  if (pProblem == "rules_update_overdue") return Tr("no successful rules update for two update intervals");
  if (pProblem == "restart_put_off") return Tr("a due restart of the daemon is being put off");
  // Unknown identifiers pass through unchanged, like ResultText's.
  return pProblem;
}

const char* CodeName(TStatusCode pCode) {
  switch (pCode) {
    case scOk: return "ok";
    case scWarning: return "warning";
    case scCritical: return "critical";
    case scUnknown: break;
  }
  // Reached by scUnknown and by any value outside the enum.
  return "unknown";
}

// The first line's word stays English in every language: monitoring systems read it, as they
// read the exit code.
std::string CodeText(TStatusCode pCode) {
  std::string text = CodeName(pCode);
  // Shifts each letter from lowercase to uppercase, which holds only because CodeName returns
  // lowercase ASCII letters: "warning" becomes "WARNING".
  for (char& c : text) c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string InstanceLockName() {
  const std::optional<std::string> configured = platform::GetEnvironmentVariable("QELVAR_INSTANCE_LOCK");
  // A variable that is set but empty counts as not set.
  const bool given = configured && !configured->empty();
  // On Windows the value only extends the mutex's name: "test" gives
  // "QelvarControl.Instance.test". Elsewhere the value is the lock file's path itself.
  if constexpr (platform::cWindows) return given ? "QelvarControl.Instance." + *configured : "QelvarControl.Instance";
  return given ? *configured : "/run/qelvar.lock";
}

std::string FormatUtc(std::int64_t pSeconds) {
  if (pSeconds == 0) return {};
  const sys_seconds time{seconds(pSeconds)};
  // floor rather than truncation keeps negative times on the right day; the rest of the day
  // becomes hh:mm:ss. Example: 86461 is day 1970-01-02 with 61 seconds left, giving
  // "1970-01-02T00:01:01Z".
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// The inverse of FormatUtc for its exact form: 20 characters, separators at fixed positions, and
// nothing else accepted.
std::optional<std::int64_t> ParseUtc(std::string_view pText) {
  // yyyy-mm-ddThh:mm:ssZ
  if (pText.size() != 20 || pText[4] != '-' || pText[7] != '-' || pText[10] != 'T' || pText[13] != ':' ||
      pText[16] != ':' || pText[19] != 'Z')
    return std::nullopt;
  const auto y = ParseNumber<int>(pText.substr(0, 4));
  const auto mo = ParseNumber<unsigned>(pText.substr(5, 2));
  const auto d = ParseNumber<unsigned>(pText.substr(8, 2));
  const auto h = ParseNumber<int>(pText.substr(11, 2));
  const auto mi = ParseNumber<int>(pText.substr(14, 2));
  const auto s = ParseNumber<int>(pText.substr(17, 2));
  // Any field that ParseNumber rejects rejects the whole text.
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day date{year(*y), month(*mo), day(*d)};
  // date.ok() rejects days such as February 30. A second of 60 is let through for a leap second,
  // and "23:59:60Z" adds up to the same count as 00:00:00 of the next day.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // Example: "1970-01-02T00:01:01Z" gives 86400 + 0 + 60 + 1 = 86461, the value FormatUtc started
  // from.
  return (sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s)).count();
}

std::int64_t WallClockSeconds() {
  // Truncated to whole seconds, the unit of every time in TServiceActivity.
  return duration_cast<seconds>(platform::Clock().Now().time_since_epoch()).count();
}

// Every field is written on each call, in a fixed order, with empty values for an absent process
// or time, so that two equal states give equal texts; TServiceStateFile::Write relies on that to
// detect changes.
std::string SerializeServiceActivity(const TServiceActivity& pState) {
  std::string text;
  const auto line = [&text](std::string_view pKey, const std::string& pValue) {
    text += pKey;
    text += '=';
    text += pValue;
    text += '\n';
  };
  // cNoProcess becomes an empty value, which the parser reads back as the default cNoProcess.
  const auto pid = [](TProcessId pPid) { return pPid == cNoProcess ? std::string() : std::to_string(pPid); };
  line("phase", pState.phase);
  line("service_pid", pid(pState.servicePid));
  line("service_since", FormatUtc(pState.serviceSince));
  line("daemon_pid", pid(pState.daemonPid));
  line("daemon_since", FormatUtc(pState.daemonSince));
  line("daemon_address", pState.daemonAddress);
  line("daemon_port", std::to_string(pState.daemonPort));
  line("next_restart", FormatUtc(pState.nextRestart));
  line("restart_put_off", Bool(pState.restartPutOff));
  line("rules_updates", Bool(pState.rulesUpdates));
  line("rules_update_interval_days", std::to_string(pState.rulesUpdateIntervalDays));
  line("last_rules_update", FormatUtc(pState.lastRulesUpdate));
  line("last_rules_update_result", pState.lastRulesUpdateResult);
  line("last_successful_rules_update", FormatUtc(pState.lastSuccessfulRulesUpdate));
  line("local_tests_only", Bool(pState.localTestsOnly));
  std::string starts;
  // The starts are joined by commas, oldest first as kept in the state, e.g.
  // "2026-01-01T10:00:00Z,2026-01-01T10:20:00Z".
  for (const std::int64_t start : pState.daemonStartsLastHour) starts += (starts.empty() ? "" : ",") + FormatUtc(start);
  line("daemon_starts_last_hour", starts);
  line("written", FormatUtc(pState.written));
  return text;
}

// Lines may end in "\n" or "\r\n", and blank lines are skipped. A repeated key overwrites the
// earlier value, except daemon_starts_last_hour, whose lists are appended.
std::optional<TServiceActivity> ParseServiceActivity(std::string_view pText) {
  TServiceActivity state;
  bool sawPhase = false;
  // An empty time keeps the field's default 0 (none). A non-empty time that ParseUtc rejects fails
  // the parse.
  const auto time = [](std::string_view pValue, std::int64_t& pField) {
    if (pValue.empty()) return true;
    const auto parsed = ParseUtc(pValue);
    if (parsed) pField = *parsed;
    return parsed.has_value();
  };
  const auto pid = [](std::string_view pValue, TProcessId& pField) {
    if (pValue.empty()) return true;
    const auto parsed = ParseNumber<TProcessId>(pValue);
    if (parsed) pField = *parsed;
    return parsed.has_value();
  };
  // Unlike times and process IDs, an empty flag or number is an error: Serialize always writes
  // them.
  const auto flag = [](std::string_view pValue, bool& pField) {
    const auto parsed = ParseBool(pValue);
    if (parsed) pField = *parsed;
    return parsed.has_value();
  };
  const auto number = [](std::string_view pValue, int& pField) {
    const auto parsed = ParseNumber<int>(pValue);
    if (parsed) pField = *parsed;
    return parsed.has_value();
  };
  while (!pText.empty()) {
    const std::size_t end = pText.find('\n');
    std::string_view line = pText.substr(0, end);
    // A last line without a newline is still read; the loop ends when nothing is left.
    pText = end == std::string_view::npos ? std::string_view() : pText.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The first '=' splits the line, so a value such as an address may itself contain '='.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool ok = true;
    if (key == "phase") {
      state.phase = value;
      sawPhase = true;
    } else if (key == "service_pid") ok = pid(value, state.servicePid);
    else if (key == "service_since") ok = time(value, state.serviceSince);
    else if (key == "daemon_pid") ok = pid(value, state.daemonPid);
    else if (key == "daemon_since") ok = time(value, state.daemonSince);
    else if (key == "daemon_address") state.daemonAddress = value;
    else if (key == "daemon_port") ok = number(value, state.daemonPort);
    else if (key == "next_restart") ok = time(value, state.nextRestart);
    else if (key == "restart_put_off") ok = flag(value, state.restartPutOff);
    else if (key == "rules_updates") ok = flag(value, state.rulesUpdates);
    else if (key == "rules_update_interval_days") ok = number(value, state.rulesUpdateIntervalDays);
    else if (key == "last_rules_update") ok = time(value, state.lastRulesUpdate);
    else if (key == "last_rules_update_result") state.lastRulesUpdateResult = value;
    else if (key == "last_successful_rules_update") ok = time(value, state.lastSuccessfulRulesUpdate);
    else if (key == "local_tests_only") ok = flag(value, state.localTestsOnly);
    else if (key == "daemon_starts_last_hour") {
      // Stops at the first item that fails. An empty item between commas leaves start at 0 and is
      // rejected like a malformed time.
      for (std::string_view rest = value; ok && !rest.empty();) {
        const std::size_t comma = rest.find(',');
        std::int64_t start = 0;
        ok = time(rest.substr(0, comma), start) && start != 0;
        if (ok) state.daemonStartsLastHour.push_back(start);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (key == "written") ok = time(value, state.written);
    if (!ok) return std::nullopt;
  }
  // A text without a "phase" line, an empty one included, is no state file.
  if (!sawPhase) return std::nullopt;
  return state;
}

bool TServiceStateFile::Write(const TServiceActivity& pState) {
  // The content is compared with "written" zeroed, so that the time of the write alone never
  // counts as a change and a state that stays the same is not rewritten at every tick.
  TServiceActivity state = pState;
  state.written = 0;
  std::string content = SerializeServiceActivity(state);
  // fWritten starts empty, so the first call always writes.
  if (fWritten == content) return false;
  state.written = WallClockSeconds();
  try {
    platform::WriteFileAtomically(fPath, SerializeServiceActivity(state));
    // Keeps the content without its time, the form that the next comparison uses.
    fWritten = std::move(content);
    // Cleared so that a later failure is warned about again.
    fReportedFailure = false;
    return true;
  } catch (const std::exception& error) {
    // Tried again at the next change; told once, since a full disk fails at every tick.
    if (!fReportedFailure)
      TCommonMessageManager::WriteWarning(FormatMessage(
          Tr("The service's state file could not be written (\"qelvar --status\" cannot tell what the service "
             "does): %s"),
          TParams{error.what()}));
    fReportedFailure = true;
    return false;
  }
}

// ---- the reader ----------------------------------------------------------------------------

TStatusReport EvaluateStatus(const std::optional<std::string>& pText, const std::string& pReadError,
                             const TStatusProbes& pProbes) {
  // Works in order: parse the text, probe the lock, drop a state from another run, decide whether
  // the service runs, then check its phase, the daemon and the warnings. Each early return ends
  // the report with a single problem.
  TStatusReport report;
  if (pText) {
    report.state = ParseServiceActivity(*pText);
    if (!report.state) report.detail = Tr("The state file is damaged.");
  } else {
    report.detail = pReadError;
  }
  // The lock is probed once, and the result serves both the earlier-run check and the running
  // decision.
  const platform::TInstanceLock::TProbeResult lock = pProbes.lock();
  // A state written by an earlier run of the service, which the running one has not replaced
  // yet, tells nothing of the running one.
  if (report.state && lock.state == platform::TInstanceLock::lpHeld && lock.holder != cNoProcess &&
      report.state->servicePid != lock.holder) {
    report.state.reset();
    report.detail = Tr("The state file is from an earlier run of the service.");
  }
  // A held or free lock decides directly. Only lpUnknown falls back on asking whether the state's
  // service process runs.
  switch (lock.state) {
    case platform::TInstanceLock::lpHeld:
      report.serviceRunning = true;
      break;
    case platform::TInstanceLock::lpFree:
      report.serviceRunning = false;
      break;
    case platform::TInstanceLock::lpUnknown:
      // The lock's file is not this account's to open: the service named in the state is asked.
      report.serviceRunning = report.state && report.state->servicePid != cNoProcess &&
                              report.state->phase != "stopped" && pProbes.running(report.state->servicePid);
      // Without a state there is no process to ask. The detail keeps the read or parse error, or
      // else the lock's reason.
      if (!report.state) {
        report.code = scUnknown;
        report.problems.push_back("state_unreadable");
        if (report.detail.empty()) report.detail = lock.reason;
        return report;
      }
      break;
  }
  // Covers a free lock and an lpUnknown lock whose process has ended or whose state says
  // "stopped".
  if (!report.serviceRunning) {
    // Without a service, a missing or stale file is what one expects: nothing to explain.
    report.detail.clear();
    report.code = scCritical;
    report.problems.push_back("service_down");
    return report;
  }
  // The lock is held but the file is missing, damaged or from an earlier run; the detail set above
  // explains which.
  if (!report.state) {
    report.code = scUnknown;
    report.problems.push_back("state_unreadable");
    return report;
  }
  const TServiceActivity& state = *report.state;
  // A running service that is shutting down is critical before any daemon check, and the daemon is
  // not probed.
  if (state.phase == "stopping" || state.phase == "stopped") {
    report.code = scCritical;
    report.problems.push_back("service_stopping");
    return report;
  }
  // From here raise only ever increases the code (ok 0 < warning 1 < critical 2), so the order of
  // the checks below never lowers it; scUnknown is not reached this way.
  report.code = scOk;
  const auto raise = [&report](TStatusCode pCode, const char* pProblem) {
    if (pCode > report.code) report.code = pCode;
    report.problems.push_back(pProblem);
  };
  // Covers both a state with no daemon and one whose daemon process has ended.
  if (state.daemonPid == cNoProcess || !pProbes.running(state.daemonPid)) {
    // The daemon itself has the last word: the file may be older than what runs.
    if (!state.daemonAddress.empty() && state.daemonPort > 0)
      report.daemonAnswers = pProbes.answers(state.daemonAddress, state.daemonPort);
    // Stale only when the state names a daemon process. A state with no daemon that still gets an
    // answer is not contradicted, and StatusText shows that answer without calling the state
    // stale.
    if (report.daemonAnswers.value_or(false) && state.daemonPid != cNoProcess) {
      // The service writes "no daemon" before it starts another one, so a state that still
      // names an ended one while a daemon answers is one the service could not write since.
      report.stale = true;
      raise(scWarning, "state_stale");
      const std::string daemon = FormatMessage(
          Tr("the daemon process it names (%d) has ended, but a daemon answers PING on %s port %d"),
          TParams{state.daemonPid, state.daemonAddress, state.daemonPort});
      report.detail =
          (state.written != 0
               ? FormatMessage(Tr("The service's state was written at %s and is out of date: %s."),
                               TParams{Local(state.written), daemon})
               : FormatMessage(Tr("The service's state is out of date: %s."), TParams{daemon})) +
          " " + Tr("The service could not write its state file since (see \"Service.log\").");
    }
    // While the service starts, a missing daemon is only a warning. Otherwise it is critical
    // unless something answered PING.
    if (state.phase == "starting") raise(scWarning, "service_starting");
    else if (!report.daemonAnswers.value_or(false)) raise(scCritical, "daemon_down");
  } else {
    // A running daemon process is always asked, so daemonAnswers holds a value in this branch.
    report.daemonAnswers = pProbes.answers(state.daemonAddress, state.daemonPort);
    if (!*report.daemonAnswers) raise(scCritical, "daemon_not_answering");
    if (state.phase == "starting") raise(scWarning, "service_starting");
  }
  if (state.localTestsOnly) raise(scWarning, "local_tests_only");
  if (state.rulesUpdates && state.rulesUpdateIntervalDays > 0) {
    // Since the last success, or since the service started when none is known.
    const std::int64_t since = state.lastSuccessfulRulesUpdate != 0 ? state.lastSuccessfulRulesUpdate : state.serviceSince;
    // Example: an interval of 1 day and a last success 50 hours ago gives 180000 > 172800 seconds,
    // so it is overdue. With neither a success nor a service start known, nothing is judged.
    if (since != 0 && pProbes.now() - since > 2 * state.rulesUpdateIntervalDays * kSecondsPerDay)
      raise(scWarning, "rules_update_overdue");
  }
  if (state.restartPutOff) raise(scWarning, "restart_put_off");
  return report;
}

web::TLastHour LastHourOfMail(const statistics::TMailHistory& pHistory, statistics::TTimePoint pNow) {
  web::TLastHour hour;
  // Summarize covers the 60 minutes before pNow.
  const statistics::TMailFigures figures = pHistory.Summarize(pNow, minutes(60), 0).figures;
  hour.messages = figures.Checked();
  // spamShare keeps its default when no message was checked, so there is no division by zero.
  // Example: 40 checked, 10 spam gives 0.25.
  if (hour.messages > 0) hour.spamShare = static_cast<double>(figures.spam) / static_cast<double>(hour.messages);
  hour.p95ScanSeconds = figures.scanTimes.QuantileSeconds(0.95);
  return hour;
}

web::TLastHour LastHourFigures(const std::optional<std::string>& pStatistics, const TServiceActivity& pState,
                               std::int64_t pNow) {
  web::TLastHour figures;
  const statistics::TTimePoint now{seconds(pNow)};
  if (pStatistics) {
    try {
      // Read only: a damaged file is the service's to set aside, not the reader's.
      figures = LastHourOfMail(statistics::TMailHistory::Decode(*pStatistics, now), now);
    } catch (const statistics::EStatisticsFormatError&) {
      // counts nothing
    }
  }
  for (const std::int64_t start : pState.daemonStartsLastHour)
    if (start > pNow - 3600 && start <= pNow) ++figures.restarts;
  return figures;
}

std::string StatusText(const TStatusReport& pReport) {
  // The first line reads e.g. "Qelvar WARNING - the service is starting; the daemon uses local
  // tests only (no internet connection)", with the problems in the order EvaluateStatus raised
  // them.
  std::string text = "Qelvar " + CodeText(pReport.code);
  for (std::size_t i = 0; i < pReport.problems.size(); ++i)
    text += (i == 0 ? " - " : "; ") + ProblemText(pReport.problems[i]);
  text += "\n";
  if (!pReport.detail.empty()) text += "  " + pReport.detail + "\n";
  // With no running service or no state, only the first line and the detail are printed.
  if (!pReport.state || !pReport.serviceRunning) return text;
  const TServiceActivity& s = *pReport.state;
  text += "  " + FormatMessage(Tr("Service: process ID %d, since %s"), TParams{s.servicePid, Local(s.serviceSince)}) + "\n";
  if (pReport.stale) {
    text += "  " +
            FormatMessage(Tr("SpamAssassin daemon: answers PING on %s port %d (not the process ID %d of the state, "
                             "which has ended)"),
                          TParams{s.daemonAddress, s.daemonPort, s.daemonPid}) +
            "\n";
  } else if (s.daemonPid != cNoProcess) {
    std::string answers;
    // Left empty when the daemon was not asked.
    if (pReport.daemonAnswers)
      answers = *pReport.daemonAnswers ? Tr("answers PING") : Tr("does not answer PING");
    text += "  " +
            FormatMessage(Tr("SpamAssassin daemon: process ID %d, since %s, on %s port %d, %s"),
                          TParams{s.daemonPid, Local(s.daemonSince), s.daemonAddress, s.daemonPort, answers}) +
            "\n";
  } else if (pReport.daemonAnswers.value_or(false)) {
    text += "  " + FormatMessage(Tr("SpamAssassin daemon: answers PING on %s port %d"), TParams{s.daemonAddress, s.daemonPort}) +
            "\n";
  } else {
    text += "  " + Tr("SpamAssassin daemon: not started") + "\n";
  }
  if (s.nextRestart != 0)
    text += "  " +
            FormatMessage(s.restartPutOff ? Tr("Next restart: %s (put off while busy)") : Tr("Next restart: %s"),
                          TParams{Local(s.nextRestart)}) +
            "\n";
  if (!s.rulesUpdates) {
    text += "  " + Tr("Rules updates: off") + "\n";
  } else if (s.lastRulesUpdate == 0) {
    text += "  " + Tr("Last rules update: none yet") + "\n";
  } else {
    text += "  " +
            FormatMessage(Tr("Last rules update: %s, %s"), TParams{Local(s.lastRulesUpdate), ResultText(s.lastRulesUpdateResult)}) +
            "\n";
    // Repeats the last success only when the last run was not it.
    if (s.lastSuccessfulRulesUpdate != 0 && s.lastSuccessfulRulesUpdate != s.lastRulesUpdate)
      text += "  " + FormatMessage(Tr("Last successful rules update: %s"), TParams{Local(s.lastSuccessfulRulesUpdate)}) +
              "\n";
  }
  text += "  " + (s.localTestsOnly ? Tr("Tests: local tests only") : Tr("Tests: local and network tests")) + "\n";
  if (pReport.lastHour) {
    const web::TLastHour& h = *pReport.lastHour;
    // "-" when there is no scan time to take a quantile of. The share is printed as a percentage,
    // so 0.25 becomes "25 %".
    const std::string p95 = h.p95ScanSeconds ? fmt::format("{:.1f} s", *h.p95ScanSeconds) : std::string("-");
    text += "  " +
            FormatMessage(Tr("Last hour: %d messages, %s spam, 95th percentile of the scan time %s, %d daemon starts"),
                          TParams{static_cast<std::int64_t>(h.messages), fmt::format("{:.0f} %", h.spamShare * 100), p95,
                                  static_cast<std::int64_t>(h.restarts)}) +
            "\n";
  }
  return text;
}

std::string StatusJson(const TStatusReport& pReport) {
  const TServiceActivity none;
  // Without a running service and a state, every field comes from a default state, so times,
  // processes and texts become null and flags false.
  const TServiceActivity& s = pReport.state && pReport.serviceRunning ? *pReport.state : none;
  // Keys in a fixed order, so that a person reading a monitoring log finds them where they were.
  nlohmann::ordered_json json;
  json["status"] = CodeName(pReport.code);
  // The same number RunStatusCommand returns as the exit code.
  json["exit_code"] = static_cast<int>(pReport.code);
  json["problems"] = pReport.problems;
  json["service_running"] = pReport.serviceRunning;
  json["phase"] = JsonText(s.phase);
  json["service_pid"] = JsonPid(s.servicePid);
  json["service_since"] = JsonTime(s.serviceSince);
  // A stale state's daemon has ended: which process answers now is not known.
  json["daemon_pid"] = JsonPid(pReport.stale ? cNoProcess : s.daemonPid);
  json["daemon_since"] = JsonTime(pReport.stale ? 0 : s.daemonSince);
  // null when the daemon was not asked.
  json["daemon_answers"] = pReport.daemonAnswers ? nlohmann::ordered_json(*pReport.daemonAnswers) : nlohmann::ordered_json();
  json["next_restart"] = JsonTime(s.nextRestart);
  json["restart_put_off"] = s.restartPutOff;
  json["rules_updates"] = s.rulesUpdates;
  json["last_rules_update"] = JsonTime(s.lastRulesUpdate);
  json["last_rules_update_result"] = JsonText(s.lastRulesUpdateResult);
  json["last_successful_rules_update"] = JsonTime(s.lastSuccessfulRulesUpdate);
  json["local_tests_only"] = s.localTestsOnly;
  json["state_written"] = JsonTime(s.written);
  // The same object as the web listener's "/status.json" adds.
  json["last_hour"] = pReport.lastHour && pReport.serviceRunning ? web::LastHourJson(*pReport.lastHour) : nullptr;
  // A text that is not UTF-8 (a damaged state file) is replaced, never a reason to fail.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int RunStatusCommand(const std::string& pAppDataFolder, bool pJson, std::ostream& pOut, const TStatusProbes& pProbes) {
  // A probe the caller left empty is filled with the system's own, so tests can replace any one
  // probe.
  TStatusProbes probes = pProbes;
  if (!probes.lock) probes.lock = [] { return platform::TInstanceLock::Probe(InstanceLockName()); };
  if (!probes.running) probes.running = [](TProcessId pPid) { return TProcess::IsRunning(pPid); };
  if (!probes.answers)
    probes.answers = [](const std::string& pAddress, int pPort) {
      return TSpamD::IsAvailable(pAddress, pPort, kAlivePingTimeout);
    };
  if (!probes.now) probes.now = WallClockSeconds;
  std::optional<std::string> text;
  std::string readError;
  const std::string path = TPath::Combine(pAppDataFolder, kServiceStateFileName);
  try {
    // Read with a size limit; a read failure's text becomes the report's detail.
    text = platform::ReadRegularFile(path, kStateFileLimit);
  } catch (const platform::EFileOperationError& error) {
    readError = error.what();
  }
  TStatusReport report = EvaluateStatus(text, readError, probes);
  // The last hour is only worked out for a running service with a state, the only case in which it
  // is printed.
  if (report.serviceRunning && report.state) {
    std::optional<std::string> statistics;
    try {
      statistics = platform::ReadRegularFile(TPath::Combine(pAppDataFolder, statistics::kStatisticsFileName),
                                             statistics::kMaxStatisticsFileBytes);
    } catch (const platform::EFileOperationError&) {
      // none yet, or not this account's to read: nothing counted
    }
    report.lastHour = LastHourFigures(statistics, *report.state, probes.now());
  }
  pOut << (pJson ? StatusJson(report) : StatusText(report));
  // The enum's value is the process's exit code: 0 ok, 1 warning, 2 critical, 3 unknown.
  return report.code;
}

// Joins its parts with "; ". Times are local hour and minute only, and a rules update is mentioned
// once there has been one.
std::string StatusLine(const TServiceActivity& pState) {
  std::string line;
  if (pState.daemonPid != cNoProcess)
    line = FormatMessage(Tr("spamd PID %d since %s"), TParams{pState.daemonPid, LocalTimeOfDay(pState.daemonSince)});
  else
    line = Tr("spamd not running");
  // When a restart is put off the time shown is when it was due; otherwise it is when it will
  // happen.
  if (pState.nextRestart != 0)
    line += "; " + FormatMessage(pState.restartPutOff ? Tr("restart put off (due %s)") : Tr("next restart %s"),
                                 TParams{LocalTimeOfDay(pState.nextRestart)});
  if (!pState.rulesUpdates)
    line += "; " + Tr("rules updates off");
  else if (pState.lastRulesUpdate != 0)
    line += "; " + FormatMessage(Tr("rules update %s: %s"),
                                 TParams{LocalTimeOfDay(pState.lastRulesUpdate), ResultText(pState.lastRulesUpdateResult)});
  if (pState.localTestsOnly) line += "; " + Tr("local tests only");
  return line;
}

}  // namespace qelvar
