#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/InstanceLock.h"
#include "statistics/MailHistory.h"
#include "system/Process.h"
#include "web/DashboardSnapshot.h"

namespace qelvar {

// The file in the application-data folder in which the running service keeps what it does now,
// for "qelvar --status" and whoever else looks.
inline constexpr const char* kServiceStateFileName = "Service.state";

// What the service does now. Times are wall-clock seconds since 1970-01-01 UTC (0: none), taken
// when the event happened: the service's own schedule runs on the steady clock, so a reader
// could not judge those figures.
struct TServiceActivity {
  std::string phase;  // "starting", "running", "stopping", "stopped"
  TProcessId servicePid = cNoProcess;
  std::int64_t serviceSince = 0;
  TProcessId daemonPid = cNoProcess;  // none while no daemon is started
  std::int64_t daemonSince = 0;
  std::string daemonAddress;  // where the daemon answers PING
  int daemonPort = 0;
  std::int64_t nextRestart = 0;
  bool restartPutOff = false;  // a due restart is being put off (busy machine or daemon)
  bool rulesUpdates = false;   // AutoUpdateRules
  int rulesUpdateIntervalDays = 0;
  std::int64_t lastRulesUpdate = 0;  // when the last run of the update tool began
  // "running", "new_rules", "no_new_rules", "channel_failed", "failed", "tool_missing",
  // "ended_by_stop" (the service's stop ended the run); empty before the first run.
  std::string lastRulesUpdateResult;
  std::int64_t lastSuccessfulRulesUpdate = 0;  // began; kept from the service's earlier runs
  bool localTestsOnly = false;
  // When the daemon answered its starts in the last hour, oldest first (as of the last write:
  // a reader counts those still within the hour).
  std::vector<std::int64_t> daemonStartsLastHour;
  // When the file holding this state was written (set by TServiceStateFile::Write): a reader
  // that finds the state contradicted by what runs now can tell since when it has not been
  // brought up to date.
  std::int64_t written = 0;

  bool operator==(const TServiceActivity&) const = default;
};

// The file's text: one "key=value" line per field, keys as in the JSON of --status.
std::string SerializeServiceActivity(const TServiceActivity& pState);
// nullopt when pText is no state file (a line without "=" or a value that does not convert);
// keys it does not know are passed over, so that an older reader can read a newer file.
std::optional<TServiceActivity> ParseServiceActivity(std::string_view pText);

// "2026-12-13T15:06:19Z"; empty for 0. And back: nullopt for a text of another form.
std::string FormatUtc(std::int64_t pSeconds);
std::optional<std::int64_t> ParseUtc(std::string_view pText);
// Now, in the seconds of TServiceActivity, from the program's clock (tests move it).
std::int64_t WallClockSeconds();

// Keeps the state file: writes it (atomically) only when its content changes, with the time of
// the write (`written`, which is no change of its own). The service's thread that holds its
// guard; not for several threads at once. A file that cannot be written is reported once (a
// warning) until a write succeeds again; the service goes on regardless.
class TServiceStateFile {
 public:
  explicit TServiceStateFile(std::string pPath) : fPath(std::move(pPath)) {}
  // True when the file was written now.
  bool Write(const TServiceActivity& pState);
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
  std::optional<std::string> fWritten;
  bool fReportedFailure = false;
};

// ---- the reader: what --status makes of the state ----

// The exit codes of monitoring plugins.
enum TStatusCode { scOk = 0, scWarning = 1, scCritical = 2, scUnknown = 3 };

// The name of the lock that keeps the service to one instance per machine (TInstanceLock): the
// file "/run/qelvar.lock" on Linux, the mutex "QelvarControl.Instance" on Windows.
// $QELVAR_INSTANCE_LOCK names another file, for tests and for runs without root, which cannot
// write /run; on Windows its value is added to the mutex's name.
std::string InstanceLockName();

// What the reader found out besides the file, replaceable for tests; RunStatusCommand asks the
// system for what is left empty.
struct TStatusProbes {
  std::function<platform::TInstanceLock::TProbeResult()> lock;
  std::function<bool(TProcessId)> running;
  std::function<bool(const std::string& pAddress, int pPort)> answers;  // a PING
  std::function<std::int64_t()> now = WallClockSeconds;
};

struct TStatusReport {
  TStatusCode code = scUnknown;
  bool serviceRunning = false;
  std::optional<TServiceActivity> state;  // as read; nullopt when missing or unreadable
  std::optional<bool> daemonAnswers;   // nullopt: not asked (no daemon)
  // Stable identifiers of what is wrong, the worst first: "service_down", "service_stopping",
  // "state_unreadable", "daemon_down", "daemon_not_answering", "state_stale",
  // "service_starting", "local_tests_only", "rules_update_overdue", "restart_put_off".
  std::vector<std::string> problems;
  std::string detail;  // why the state could not be read, or why it is out of date, for a person
  // The state names a daemon process that has ended while a daemon answers PING where the state
  // says: the service replaced its daemon but could not write the change (it writes "no
  // daemon" before it starts a new one), so the state is older than what runs.
  bool stale = false;
  // The last hour's figures: from the statistics file (saved once a minute) and the state's
  // daemon starts; nullopt while the service does not run.
  std::optional<web::TLastHour> lastHour;
};

// Judges the state file's text (nullopt: missing; pReadError: why it could not be read). What
// the daemon does is asked of the daemon itself: a PING where the state says it answers counts
// over the process the state names.
TStatusReport EvaluateStatus(const std::optional<std::string>& pText, const std::string& pReadError,
                             const TStatusProbes& pProbes);

// The last hour before pNow: the messages of the statistics file's text pStatistics (nullopt:
// none there, or a file that cannot be read, which counts nothing) and the daemon starts of pState.
web::TLastHour LastHourFigures(const std::optional<std::string>& pStatistics, const TServiceActivity& pState,
                               std::int64_t pNow);

// The mail of the last hour before pNow in pHistory (messages, spam share, 95th percentile of the
// scan time); the restarts are the caller's to count.
web::TLastHour LastHourOfMail(const statistics::TMailHistory& pHistory, statistics::TTimePoint pNow);

// Reads the state file of pAppDataFolder, asks the lock and the daemon, and prints the report
// for a person (translated) or as one line of JSON. Returns the exit code.
int RunStatusCommand(const std::string& pAppDataFolder, bool pJson, std::ostream& pOut,
                     const TStatusProbes& pProbes = {});
// The report as printed.
std::string StatusText(const TStatusReport& pReport);
std::string StatusJson(const TStatusReport& pReport);

// The one line of the service manager's status while the service runs ("spamd PID 4711 since
// 15:02; next restart 16:02; ...").
std::string StatusLine(const TServiceActivity& pState);

}  // namespace qelvar
