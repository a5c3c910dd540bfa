/*
 * Runs the service operations on systemd: requests and queries go to systemctl as a child process,
 * and settings are written into the service's unit file. RunSystemctl captures systemctl's output
 * and exit code, and RequestError turns a failed run into the manager's error codes that
 * TServiceControl returns. Edits go through EditUnit, which changes the in-memory unit that
 * Install registers in the mutex-guarded Pending map while DoAfterInstall runs; outside an
 * installation it rewrites the file atomically and reloads systemd. ApplyFailureActions writes
 * Restart=on-failure plus an ExecStopPost step that runs this program with
 * "--restart-limit=N/period". AfterStop is that step: it gathers the stop's facts, lets JudgeStop
 * decide, keeps the failure count in a record file and, past the limit, stops the unit so that it
 * is not restarted.
 */
#include "framework/ServiceUtils.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string_view>
#include <utility>

#include "messages/MessageManager.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Systemd.h"
#include "platform/ThisProcess.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"
#include "support/Translation.h"
#include "framework/ServiceManagerBackEnd.h"

namespace qelvar {
using service_backend::Failed;

namespace {

using namespace std::chrono_literals;

// systemctl answers at once for everything asked here (starts and stops are queued, not waited
// for); a reload can take a while on a busy machine, a hang must still end.
constexpr std::uint32_t cSystemctlTimeLimitMs = 120000;

// ---- systemctl ----

struct TSystemctlResult {
  // False when systemctl is not on the search path or could not be spawned; RequestError maps that
  // to cErrorServiceManagerUnavailable.
  bool ran = false;
  // Stays -1 when the child ended other than by exiting, so a killed systemctl never reads as
  // success.
  int exitCode = -1;
  std::string output;
  std::string error;
};

// A machine name becomes "--host=<name>", placed ahead of the caller's arguments. The result keeps
// ran false, and nothing runs, when systemctl is not on the search path.
TSystemctlResult RunSystemctl(const std::vector<std::string>& pArguments, const std::string& pMachineName = {}) {
  TSystemctlResult result;
  platform::TSpawnRequest request;
  request.program = platform::FindInSearchPath("systemctl");
  if (request.program.empty()) return result;
  if (!pMachineName.empty()) request.arguments.push_back("--host=" + pMachineName);
  request.arguments.insert(request.arguments.end(), pArguments.begin(), pArguments.end());
  request.captureOutput = true;
  request.captureError = true;
  platform::TSpawnedProcess child;
  if (platform::Spawn(request, child) != 0) return result;
  // Output and error are drained together under one time limit, so a child that fills either pipe
  // cannot block the other.
  platform::TCapturedOutput captured = platform::DrainOutput(child.output, child.error, cSystemctlTimeLimitMs);
  // An incomplete drain means the time limit passed: the child is killed, and the wait that
  // follows lets the exit status be queried from an ended process.
  if (!captured.complete) platform::Kill(child.handle);
  platform::WaitForExit(child.handle, platform::cInfinite);
  const platform::TExitStatus status = platform::QueryExitStatus(child.handle);
  result.ran = true;
  result.exitCode = status.kind == platform::TExitKind::ekExited ? status.code : -1;
  result.output = std::move(captured.output);
  // Only the error text is trimmed, because RequestError matches phrases in it; the output is
  // split into lines by its readers.
  result.error = Trim(captured.error);
  return result;
}

// The error code for a request systemctl did not carry out.
std::uint32_t RequestError(const TSystemctlResult& pResult) {
  // The checks run in order: a run that never happened comes first, then success, so the text of a
  // successful run is never inspected.
  if (!pResult.ran) return cErrorServiceManagerUnavailable;
  if (pResult.exitCode == 0) return 0;
  // Phrases of systemctl's messages pick the code; for example "Unit web.service not loaded."
  // gives cErrorServiceDoesNotExist, and any text matched by no phrase gives
  // cErrorServiceRequestFailed.
  if (ContainsText(pResult.error, "not found") || ContainsText(pResult.error, "not loaded")) return cErrorServiceDoesNotExist;
  if (ContainsText(pResult.error, "Access denied") || ContainsText(pResult.error, "authentication required"))
    return cErrorAccessDenied;
  if (ContainsText(pResult.error, "not been booted with systemd") || ContainsText(pResult.error, "Failed to connect to bus"))
    return cErrorServiceManagerUnavailable;
  return cErrorServiceRequestFailed;
}

// A name systemd can take as a unit name (and never as an option of systemctl).
bool IsUnitName(const std::string& pName) {
  // A leading '-' would read as an option and a leading '.' is refused too; every other character
  // must be a letter, a digit or one of ":_.-@\". So "web@1" passes, while "my app" and "../x"
  // fail (blank, '/').
  if (pName.empty() || pName.front() == '-' || pName.front() == '.') return false;
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
  for (unsigned char c : pName)
    if (!std::isalnum(c) && std::string_view(":_.-@\\").find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// The properties of a unit, read with "systemctl show".
using TProperties = std::map<std::string, std::string>;

// "key=value" lines, as systemctl shows properties and as the failure record is kept; a line
// without "=" is passed over.
TProperties KeyValueLines(std::string_view pText) {
  // A later line with the same key overwrites the earlier one.
  TProperties values;
  for (const std::string& line : SplitLines(pText)) {
    const auto equals = line.find('=');
    // Splits at the first '=', so the value may hold more: "ExecStart={ path=/x ; ... }" gives the
    // key ExecStart.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::optional<TProperties> ShowProperties(const std::string& pServiceName, const std::string& pMachineName,
                                          const std::vector<std::string>& pNames, std::uint32_t& pError) {
  // "systemctl show" with one --property per asked name, for the unit name that UnitFileName
  // derives.
  std::vector<std::string> arguments = {"show"};
  for (const auto& name : pNames) arguments.push_back("--property=" + name);
  // LoadState is always asked for, because a unit that systemd does not know can still come back
  // without an error from RequestError.
  arguments.push_back("--property=LoadState");
  // "--" ends the options, so the unit name is never taken as one.
  arguments.push_back("--");
  arguments.push_back(TSystemdUnits::UnitFileName(pServiceName));
  const TSystemctlResult result = RunSystemctl(arguments, pMachineName);
  pError = RequestError(result);
  if (pError != 0) return std::nullopt;
  TProperties properties = KeyValueLines(result.output);
  // Only LoadState=not-found is turned into cErrorServiceDoesNotExist; operator[] reads a missing
  // key as empty, which passes.
  if (properties["LoadState"] == "not-found") {
    pError = cErrorServiceDoesNotExist;
    return std::nullopt;
  }
  return properties;
}

// Takes a non-const map because operator[] inserts each missing key as empty, which then compares
// unequal to every state. The freezer state matters only for an active unit: active with
// FreezerState=frozen gives svcPaused, while ActiveState=failed gives svcStopped whatever the
// freezer says.
std::uint32_t StateOf(TProperties& pProperties) {
  const std::string& freezer = pProperties["FreezerState"];
  const std::string& active = pProperties["ActiveState"];
  if (active == "activating") return svcStartPending;
  if (active == "deactivating") return svcStopPending;
  if (active == "active" || active == "reloading" || active == "refreshing") {
    if (freezer == "frozen") return svcPaused;
    if (freezer == "freezing") return svcPausePending;
    if (freezer == "thawing") return svcContinuePending;
    return svcRunning;
  }
  return svcStopped;  // inactive, failed, maintenance
}

// ---- unit files ----

// A unit file as lines, changed one setting at a time so that whatever else it holds (comments,
// settings of an administrator) stays as it is.
class TUnitFile {
 public:
  TUnitFile() = default;
  // Lines are kept without their line ends; Text adds "\n" after each one.
  explicit TUnitFile(std::string_view pText) {
    for (std::string& line : SplitLines(pText)) fLines.push_back(std::move(line));
  }

  // Looks only in the first section with that header and returns the value of the first line whose
  // key matches.
  std::optional<std::string> Get(std::string_view pSection, std::string_view pKey) const {
    const auto [first, last] = SectionLines(pSection);
    for (std::size_t index = first; index < last; ++index)
      if (auto value = ValueOf(fLines[index], pKey)) return value;
    return std::nullopt;
  }

  // Replaces the first setting of that key in the section, or adds one at the section's end
  // (the section itself at the file's end when missing).
  void Set(std::string_view pSection, std::string_view pKey, std::string_view pValue) {
    // For example, Set("Service", "Restart", "no") turns "Restart = always" into "Restart=no"; a
    // line that is replaced loses its spacing.
    const auto [first, last] = SectionLines(pSection);
    for (std::size_t index = first; index < last; ++index)
      if (ValueOf(fLines[index], pKey)) {
        fLines[index] = std::string(pKey) + "=" + std::string(pValue);
        return;
      }
    Add(pSection, pKey, pValue);
  }

  // Adds a setting at the section's end beside those of the same key (systemd runs every
  // ExecStopPost= line, for example), with the comment pComment (its lines without "# ") above
  // it; the section itself at the file's end when missing.
  void Add(std::string_view pSection, std::string_view pKey, std::string_view pValue, std::string_view pComment = {}) {
    // Each comment line gets "# ", and an empty comment line becomes a bare "#", so blank lines in
    // pComment never split the section.
    std::vector<std::string> lines;
    if (!pComment.empty())
      for (const std::string& line : SplitLines(pComment)) lines.push_back(line.empty() ? "#" : "# " + line);
    lines.push_back(std::string(pKey) + "=" + std::string(pValue));
    // A missing section goes at the end of the file, after one blank line when the last line is
    // not already blank.
    if (!HasSection(pSection)) {
      if (!fLines.empty() && !Trim(fLines.back()).empty()) fLines.emplace_back();
      fLines.push_back("[" + std::string(pSection) + "]");
      fLines.insert(fLines.end(), lines.begin(), lines.end());
      return;
    }
    // The section's trailing blank lines are skipped, so new settings go above the blank line that
    // separates it from the next header.
    auto [first, last] = SectionLines(pSection);
    while (last > first && Trim(fLines[last - 1]).empty()) --last;
    // With a section [Type=notify, ""] followed by "[Install]", the new lines are inserted at the
    // index of "" and the blank line stays below them.
    fLines.insert(fLines.begin() + static_cast<std::ptrdiff_t>(last), lines.begin(), lines.end());
  }

  void Remove(std::string_view pSection, std::string_view pKey) {
    // Every value matches, so all settings of that key in the section go.
    RemoveWhere(pSection, pKey, [](const std::string&) { return true; });
  }

  // Removes the settings of that key in the section whose value pMatches.
  void RemoveWhere(std::string_view pSection, std::string_view pKey,
                   const std::function<bool(const std::string&)>& pMatches) {
    const auto [first, last] = SectionLines(pSection);
    // Walks backwards, so an erase never shifts a line that is still to be visited.
    for (std::size_t index = last; index > first; --index)
      if (const auto value = ValueOf(fLines[index - 1], pKey); value && pMatches(*value))
        fLines.erase(fLines.begin() + static_cast<std::ptrdiff_t>(index - 1));
  }

  std::string Text() const {
    std::string text;
    for (const auto& line : fLines) text += line + "\n";
    return text;
  }

 private:
  static bool IsSectionHeader(const std::string& pLine, std::string_view pSection) {
    // Compares the trimmed line, case and all, with "[Section]", so "  [Service]  " counts as a
    // header.
    return Trim(pLine) == "[" + std::string(pSection) + "]";
  }
  bool HasSection(std::string_view pSection) const {
    for (const auto& line : fLines)
      if (IsSectionHeader(line, pSection)) return true;
    return false;
  }
  // The lines after the section's header up to the next header: [first, last).
  std::pair<std::size_t, std::size_t> SectionLines(std::string_view pSection) const {
    // With no such header, first is the line count, so the range is empty: Get finds nothing, and
    // Set and Remove change nothing before Add.
    std::size_t first = fLines.size();
    for (std::size_t index = 0; index < fLines.size(); ++index)
      if (IsSectionHeader(fLines[index], pSection)) {
        first = index + 1;
        break;
      }
    // The section ends at the next line that starts with '[' after trimming, or at the file's end.
    std::size_t last = first;
    while (last < fLines.size() && !Trim(fLines[last]).starts_with('[')) ++last;
    return {first, last};
  }
  static std::optional<std::string> ValueOf(const std::string& pLine, std::string_view pKey) {
    // A commented-out "#Restart=no" does not start with the key, so it never matches.
    const std::string line = Trim(pLine);
    if (!line.starts_with(pKey)) return std::nullopt;
    const std::string rest = Trim(std::string_view(line).substr(pKey.size()));
    // Requiring '=' right after the key, blanks aside, keeps "RestartSec=5" from matching the key
    // "Restart": the rest "Sec=5" does not start with '='.
    if (!rest.starts_with('=')) return std::nullopt;
    // "Restart = on-failure" gives "on-failure".
    return Trim(std::string_view(rest).substr(1));
  }

  std::vector<std::string> fLines;
};

bool HasControlCharacter(std::string_view pText) {
  // Tab, line feed and every other byte below 0x20, and DEL too, count; a line break in a value
  // would start a new line in the unit.
  for (unsigned char c : pText)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Text for a setting whose value systemd expands: "%" starts a specifier and "$" a variable.
std::string EscapedForUnit(std::string_view pText, bool pVariables) {
  std::string escaped;
  for (char c : pText) {
    // Every '%' is doubled, and '$' too when pVariables: "50%$HOME" becomes "50%%$$HOME". The
    // Description and the program's folder are passed with false, which leaves '$' as it is.
    if (c == '%') escaped += '%';
    if (c == '$' && pVariables) escaped += '$';
    escaped += c;
  }
  return escaped;
}

std::string QuotedCommand(std::string_view pCommand) { return EnsureQuoted(pCommand); }

// The units being installed in this process, by service name. The installation owns each unit
// and removes it from here before it ends; changes asked for meanwhile go to it instead of a
// file that does not exist yet.
struct TPendingUnits {
  // Guards every access to units, both the registering and the lookups of EditUnit.
  std::mutex lock;
  // Pointers are not owned: each one points at a unit of Install, and TPendingUnit keeps it in the
  // map only while that unit lives.
  std::map<std::string, TUnitFile*> units;
};
TPendingUnits& Pending() {
  // A function-local static, so it is constructed once on first use, thread-safely, before any
  // lock is taken.
  static TPendingUnits pending;
  return pending;
}

class TPendingUnit {
 public:
  // Registers the unit under the service name; a second registration under the same name replaces
  // the pointer.
  TPendingUnit(const std::string& pServiceName, TUnitFile& pUnit) : fServiceName(pServiceName) {
    std::lock_guard lock(Pending().lock);
    Pending().units[fServiceName] = &pUnit;
  }
  // Erases the entry even when DoAfterInstall throws, so the map never holds a pointer to a unit
  // whose Install call has ended.
  ~TPendingUnit() {
    std::lock_guard lock(Pending().lock);
    Pending().units.erase(fServiceName);
  }
  // Copies are deleted so that no second object can erase the same entry.
  TPendingUnit(const TPendingUnit&) = delete;
  TPendingUnit& operator=(const TPendingUnit&) = delete;

 private:
  std::string fServiceName;
};

void ReloadSystemd() {
  // Reloads only when platform::SystemdRunning says so; the result of systemctl is not checked.
  if (platform::SystemdRunning()) RunSystemctl({"daemon-reload"});
}

// Applies pEdit to the service's unit: the one being installed, or else its file, which is then
// written whole and reloaded. False when there is no unit or pEdit refuses.
bool EditUnit(const std::string& pServiceName, const std::function<bool(TUnitFile&)>& pEdit) {
  // The texts that Failed gets alongside the codes.
  constexpr const char* cNoSuchService = "The specified service does not exist as an installed service.";
  constexpr const char* cRefused = "The parameter is incorrect.";
  {
    // The lock stays held while pEdit changes a pending unit, so pEdit must not call EditUnit
    // itself: std::mutex is not recursive. Nothing is written here; Install writes the unit once
    // DoAfterInstall returns.
    std::lock_guard lock(Pending().lock);
    const auto pending = Pending().units.find(pServiceName);
    if (pending != Pending().units.end()) return pEdit(*pending->second) || Failed(cErrorInvalidParameter, cRefused);
  }
  const std::string path = TSystemdUnits::UnitFilePath(pServiceName);
  // IsUnitName refuses '/', so the path stays inside the unit folder; a missing file answers as no
  // such service.
  if (!IsUnitName(pServiceName) || !std::filesystem::exists(path)) return Failed(cErrorServiceDoesNotExist, cNoSuchService);
  try {
    // A refused edit returns before the write, so the file stays as it was; a read or write error
    // returns its own code and reason.
    TUnitFile unit(platform::ReadWholeFile(path));
    if (!pEdit(unit)) return Failed(cErrorInvalidParameter, cRefused);
    platform::WriteFileAtomically(path, unit.Text());
  } catch (const platform::EFileOperationError& error) {
    return Failed(static_cast<std::uint32_t>(error.Code()), error.Reason());
  }
  // The reload comes only after a successful write, so systemd takes up the changed unit.
  ReloadSystemd();
  return true;
}

std::string Seconds(std::uint32_t pMilliseconds) {
  // 5000 gives "5" (seconds, systemd's default unit); 1500 gives "1500ms".
  if (pMilliseconds % 1000 == 0) return std::to_string(pMilliseconds / 1000);
  return std::to_string(pMilliseconds) + "ms";
}

constexpr std::string_view cRestartLimitSwitch = "--restart-limit=";

bool IsRestartLimitStep(const std::string& pCommand) {
  // The leading blank requires the switch as a word after the program, so only the step lines that
  // ApplyFailureActions writes are found.
  return pCommand.find(" " + std::string(cRestartLimitSwitch)) != std::string::npos;
}

// The program of a command line as a unit writes it (its escapes kept): behind systemd's prefix
// characters, in quotes or up to the first blank.
std::string ProgramOf(std::string_view pCommand) {
  // Skips systemd's prefix characters, so -"/opt/my app/x" --restart-limit=3/86400 gives /opt/my
  // app/x.
  std::size_t begin = 0;
  while (begin < pCommand.size() && std::string_view("-@:+!").find(pCommand[begin]) != std::string_view::npos) ++begin;
  if (begin < pCommand.size() && pCommand[begin] == '"') {
    const std::size_t end = pCommand.find('"', begin + 1);
    // A quote with no closing quote gives an empty program.
    return end == std::string_view::npos ? std::string() : std::string(pCommand.substr(begin + 1, end - begin - 1));
  }
  // Unquoted, the program runs up to the first blank or tab: "/usr/bin/x -d" gives "/usr/bin/x";
  // with none, find_first_of yields npos and substr takes the rest.
  return std::string(pCommand.substr(begin, pCommand.find_first_of(" \t", begin) - begin));
}

// False when the unit names no program for the step after each stop and this one's path cannot
// be written into it.
bool ApplyFailureActions(TUnitFile& pUnit, const TServiceFailureActions& pActions) {
  // Only the leading run of restart actions counts: [restart, restart, none, restart] gives 2
  // restarts.
  std::size_t restarts = 0;
  while (restarts < pActions.Actions.size() && pActions.Actions[restarts].Type == fatRestart) ++restarts;
  // What earlier versions wrote: a start limit counts the starts people ask for too.
  pUnit.Remove("Unit", "StartLimitBurst");
  // Removing the step lines first keeps a second application from adding the step twice; the Add
  // below is the only place that writes one back.
  pUnit.RemoveWhere("Service", "ExecStopPost", IsRestartLimitStep);
  // With no leading restart, automatic restarts are turned off and the restart settings are
  // removed.
  if (restarts == 0) {
    pUnit.Set("Service", "Restart", "no");
    pUnit.Remove("Service", "RestartSec");
    pUnit.Remove("Unit", "StartLimitIntervalSec");
    return true;
  }
  // The program is taken from ExecStart with its escapes kept, so it can go into quotes as it
  // stands.
  std::string program = ProgramOf(pUnit.Get("Service", "ExecStart").value_or(""));
  if (program.empty()) {
    const std::string own = platform::ModuleFileName();
    // The own path must fit inside quotes: no quote, backslash or control character; otherwise the
    // edit is refused and EditUnit reports cErrorInvalidParameter.
    if (own.empty() || HasControlCharacter(own) || own.find_first_of("\"\\") != std::string::npos) return false;
    program = EscapedForUnit(own, true);
  }
  TRestartLimit limit;
  limit.Restarts = static_cast<std::uint32_t>(restarts);
  // A ResetPeriod of 0xFFFFFFFF leaves the limit's period empty, which Text writes as "infinity".
  if (pActions.ResetPeriod != 0xFFFFFFFFu) limit.ResetPeriod = pActions.ResetPeriod;
  // StartLimitIntervalSec=0 turns systemd's own start rate limit off, leaving the counting to the
  // step after each stop.
  pUnit.Set("Unit", "StartLimitIntervalSec", "0");
  pUnit.Set("Service", "Restart", "on-failure");
  // Only the first action's delay is used: a Delay of 60000 writes RestartSec=60.
  pUnit.Set("Service", "RestartSec", Seconds(pActions.Actions.front().Delay));
  // "-": a stop goes on when the program cannot run (while a package removes it, say).
  pUnit.Add("Service", "ExecStopPost", "-\"" + program + "\" " + std::string(cRestartLimitSwitch) + limit.Text());
  return true;
}

// The unit a service gets at installation; its own install handlers complete it.
TUnitFile NewUnit(const std::string& pDisplayName, const TServiceDefinition& pDefinition, const std::string& pProgram,
                  const std::string& pAccount, std::string_view pHeader) {
  // The program goes into quotes in ExecStart, so a quote, a backslash or a control character in
  // its path is refused before anything is built.
  if (pProgram.empty() || HasControlCharacter(pProgram) || pProgram.find_first_of("\"\\") != std::string::npos)
    throw EServiceInstallError(FormatMessage(Tr("The program's path \"%s\" cannot be written into a systemd unit."),
                                             TParams{pProgram}));
  if (HasControlCharacter(pDisplayName))
    throw EServiceInstallError(Tr("The service's display name holds a line break or another control character."));
  if (HasControlCharacter(pDefinition.Description))
    throw EServiceInstallError(Tr("The service's description holds a line break or another control character."));
  // Throws for an account that a unit line cannot hold.
  TSystemdUnits::CheckAccountName(pAccount);
  std::string header;
  // Each header line becomes a comment; the unit starts as these lines, and the sections follow
  // them.
  for (const std::string& line : SplitLines(pHeader)) header += (line.empty() ? "#" : "# " + line) + "\n";
  TUnitFile unit(header);
  // Without a description, the display name is used.
  unit.Set("Unit", "Description",
           EscapedForUnit(pDefinition.Description.empty() ? pDisplayName : pDefinition.Description, false));
  // Type=notify: systemd counts the service as started only once it reports that it is ready.
  unit.Set("Service", "Type", "notify");
  unit.Set("Service", "ExecStart", QuotedCommand(EscapedForUnit(pProgram, true)));
  if (!pAccount.empty()) unit.Set("Service", "User", pAccount);
  unit.Set("Install", "WantedBy", "multi-user.target");
  if (pDefinition.UnitSettings) {
    // The handlers get the quoted and escaped program and its folder, ready to be written into
    // settings.
    const TUnitPaths paths{QuotedCommand(EscapedForUnit(pProgram, true)),
                           QuotedCommand(EscapedForUnit(std::filesystem::path(pProgram).parent_path().string(), false))};
    // Added rather than Set, so a handler's setting stands beside one of the same key instead of
    // replacing it.
    for (const TUnitSetting& setting : pDefinition.UnitSettings(paths))
      unit.Add(setting.Section, setting.Key, setting.Value, setting.Comment);
  }
  // ExecStart has just been set, so ApplyFailureActions takes the program from it.
  if (!pDefinition.FailureActions.Actions.empty()) ApplyFailureActions(unit, pDefinition.FailureActions);
  return unit;
}

bool IsSystemUnitFolder() {
  // Both sides are compared lexically normalized, so "/etc/systemd//system/" matches; a folder
  // named by QELVAR_SYSTEMD_UNIT_DIR elsewhere needs no root.
  return std::filesystem::path(TSystemdUnits::UnitFolder()).lexically_normal() ==
         std::filesystem::path(TSystemdUnits::cDefaultUnitFolder);
}

void RequireRightsForUnitFolder() {
  if (IsSystemUnitFolder() && !platform::RunningAsSuperuser())
    throw EServiceInstallError(FormatMessage(Tr("This needs root rights: the unit file is kept in %s."),
                                             TParams{std::string(TSystemdUnits::cDefaultUnitFolder)}));
}

}  // namespace

// ---- the back end of TServiceControl ----

std::uint32_t service_backend::SendRequest(const std::string& pServiceName, const std::string& pMachineName,
                                           TServiceRequest pRequest) {
  // An invalid name answers as no such service without running systemctl.
  if (!IsUnitName(pServiceName)) return cErrorServiceDoesNotExist;
  // Indexed by the request's value, so this order must follow TServiceRequest's: pause and
  // continue map to systemd's freeze and thaw.
  static constexpr const char* cVerbs[] = {"start", "stop", "freeze", "thaw"};
  const std::string verb = cVerbs[static_cast<int>(pRequest)];
  std::vector<std::string> arguments = {verb};
  // --no-block queues a start or a stop without waiting for it to finish; freeze and thaw are
  // waited for.
  if (pRequest == TServiceRequest::srStart || pRequest == TServiceRequest::srStop) arguments.push_back("--no-block");
  arguments.push_back("--");
  arguments.push_back(TSystemdUnits::UnitFileName(pServiceName));
  return RequestError(RunSystemctl(arguments, pMachineName));
}

// systemd keeps no start type that forbids a start by hand: on demand and disabled both disable.
void service_backend::ApplyStartupType(const std::string& pServiceName, TServiceStartupType pStartupType,
                                       const std::string& pMachineName) {
  // Boot, system and automatic enable the unit; on demand and disabled disable it. The result of
  // systemctl is not checked.
  const bool automatic = pStartupType == sstBoot || pStartupType == sstSystem || pStartupType == sstAutomatic;
  RunSystemctl({automatic ? "enable" : "disable", "--", TSystemdUnits::UnitFileName(pServiceName)}, pMachineName);
}

// ---- TServiceControl ----

std::uint32_t TServiceControl::GetState(const std::string& pServiceName, const std::string& pMachineName) {
  if (!IsUnitName(pServiceName)) return cErrorServiceDoesNotExist;
  std::uint32_t error = 0;
  // FreezerState is asked for as well, so StateOf can tell paused from running.
  auto properties = ShowProperties(pServiceName, pMachineName, {"ActiveState", "FreezerState"}, error);
  return properties ? StateOf(*properties) : error;
}

std::string TServiceControl::GetExecutingFile(const std::string& pServiceName, const std::string& pMachineName) {
  if (!IsUnitName(pServiceName)) return {};
  std::uint32_t error = 0;
  auto properties = ShowProperties(pServiceName, pMachineName, {"ExecStart"}, error);
  if (!properties) {
    // An unknown service, an unreachable manager or a denied access give an empty path instead of
    // an exception.
    if (error == cErrorServiceDoesNotExist || error == cErrorServiceManagerUnavailable || error == cErrorAccessDenied)
      return {};
    throw EServiceInstallError(FormatMessage(Tr("The configuration of the service \"%s\" could not be read (error %d)."),
                                             TParams{pServiceName, error}));
  }
  // "{ path=/usr/sbin/x ; argv[]=/usr/sbin/x -d ; ignore_errors=no ; ... }"
  const std::string& command = (*properties)["ExecStart"];
  // Takes the command after "argv[]=" (7 characters) up to " ;": "{ path=/usr/sbin/x ;
  // argv[]=/usr/sbin/x -d ; ... }" gives "/usr/sbin/x -d".
  const auto begin = command.find("argv[]=");
  // No "argv[]=" (a unit without ExecStart) gives an empty path.
  if (begin == std::string::npos) return {};
  const auto end = command.find(" ;", begin);
  return command.substr(begin + 7, end == std::string::npos ? std::string::npos : end - begin - 7);
}

std::optional<std::string> TServiceControl::GetLogin(const std::string& pServiceName) {
  if (!IsUnitName(pServiceName)) return std::nullopt;
  std::uint32_t error = 0;
  // Asks only the local machine.
  auto properties = ShowProperties(pServiceName, {}, {"User"}, error);
  if (!properties) return std::nullopt;
  const std::string& user = (*properties)["User"];
  // An empty User= means systemd runs the service as root.
  return user.empty() ? std::string("root") : LoginFromAccount(user);
}

bool TServiceControl::SetDescription(const std::string& pServiceName, const std::string& pDescription) {
  // Refused before the unit is touched, because a line break would start a new line in the unit.
  if (HasControlCharacter(pDescription)) return Failed(cErrorInvalidParameter, "The parameter is incorrect.");
  return EditUnit(pServiceName, [&](TUnitFile& unit) {
    unit.Set("Unit", "Description", EscapedForUnit(pDescription, false));
    return true;
  });
}

bool TServiceControl::SetFailureActions(const std::string& pServiceName, const TServiceFailureActions& pActions) {
  // A refused edit (no program and an own path that cannot be written) reports
  // cErrorInvalidParameter through EditUnit.
  return EditUnit(pServiceName, [&](TUnitFile& unit) { return ApplyFailureActions(unit, pActions); });
}

bool TServiceControl::QuoteCommand(const std::string& pServiceName) { return TSystemdUnits::QuoteExecStart(pServiceName); }

// ---- TSystemdUnits ----

std::string TSystemdUnits::UnitFolder() {
  const auto folder = platform::GetEnvironmentVariable("QELVAR_SYSTEMD_UNIT_DIR");
  // An empty QELVAR_SYSTEMD_UNIT_DIR counts as unset.
  return folder && !folder->empty() ? *folder : std::string(cDefaultUnitFolder);
}

std::string TSystemdUnits::UnitFileName(const std::string& pServiceName) {
  // A name with a dot is taken as already carrying its type: "web" gives "web.service", while
  // "web.socket" stays as it is.
  return pServiceName.find('.') == std::string::npos ? pServiceName + ".service" : pServiceName;
}

std::string TSystemdUnits::UnitFilePath(const std::string& pServiceName) {
  return TPath::Combine(UnitFolder(), UnitFileName(pServiceName));
}

std::string TSystemdUnits::UnitText(const std::string& pDisplayName, const TServiceDefinition& pDefinition,
                                    const std::string& pProgram, const std::string& pAccount, std::string_view pHeader) {
  return NewUnit(pDisplayName, pDefinition, pProgram, pAccount, pHeader).Text();
}

bool TSystemdUnits::QuoteExecStart(const std::string& pServiceName) {
  // With no ExecStart, or an empty one, the edit is refused and nothing is written.
  return EditUnit(pServiceName, [](TUnitFile& unit) {
    const auto command = unit.Get("Service", "ExecStart");
    if (!command || command->empty()) return false;
    unit.Set("Service", "ExecStart", QuotedCommand(*command));
    return true;
  });
}

void TSystemdUnits::CheckAccountName(const std::string& pAccount) {
  // A blank or a quote would split the User= value, and '%' or '\' would be read by systemd as a
  // specifier or an escape.
  if (HasControlCharacter(pAccount) || pAccount.find_first_of(" \"'%\\") != std::string::npos)
    throw EServiceInstallError(
        Tr("The account name given with \"/user=\" cannot be written into a systemd unit: it holds a blank, a quote, "
           "\"%\", \"\\\" or a control character."));
}

std::string TSystemdUnits::FailureRecordPath(const std::string& pServiceName) {
  const auto folder = platform::GetEnvironmentVariable("QELVAR_SYSTEMD_RUNTIME_DIR");
  // By default "/run/web.service.failures"; a non-empty QELVAR_SYSTEMD_RUNTIME_DIR replaces
  // "/run".
  return TPath::Combine(folder && !folder->empty() ? *folder : std::string("/run"), UnitFileName(pServiceName) + ".failures");
}

// ---- the restarts after failures ----

std::optional<TRestartLimit> TRestartLimit::Parse(std::string_view pText) {
  // "3/86400" gives 3 restarts and 86400 seconds; "3/infinity" gives no period; "0/60", "3" and
  // "3/x" give nothing.
  const std::size_t slash = pText.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  TRestartLimit limit;
  if (!TryParseNumber(pText.substr(0, slash), limit.Restarts) || limit.Restarts == 0) return std::nullopt;
  const std::string_view period = pText.substr(slash + 1);
  if (period == "infinity") return limit;
  std::uint32_t seconds = 0;
  if (!TryParseNumber(period, seconds)) return std::nullopt;
  limit.ResetPeriod = seconds;
  return limit;
}

std::string TRestartLimit::Text() const {
  // The inverse of Parse: {3, 86400} gives "3/86400", and no period gives "3/infinity".
  return std::to_string(Restarts) + "/" + (ResetPeriod ? std::to_string(*ResetPeriod) : std::string("infinity"));
}

std::optional<TFailureRecord> TFailureRecord::Parse(std::string_view pText) {
  const TProperties values = KeyValueLines(pText);
  const auto failures = values.find("failures");
  const auto last = values.find("last-failure");
  // Both keys are required; other lines are ignored.
  if (failures == values.end() || last == values.end()) return std::nullopt;
  TFailureRecord record;
  if (!TryParseNumber(failures->second, record.Failures) || !TryParseNumber(last->second, record.LastFailure))
    return std::nullopt;
  return record;
}

std::string TFailureRecord::Text() const {
  // Kept in the "key=value" lines that Parse reads back with KeyValueLines.
  return "failures=" + std::to_string(Failures) + "\nlast-failure=" + std::to_string(LastFailure) + "\n";
}

TStopVerdict JudgeStop(const TRestartLimit& pLimit, const TStopFacts& pFacts) {
  // A clean end starts the count afresh: AfterStop deletes the record.
  if (pFacts.Result == "success") return {TStopVerdict::skForget, {}};
  // A stop that someone asked for is no failure: the record stays as it is.
  if (pFacts.RequestedStop) return {TStopVerdict::skNothing, {}};
  std::uint32_t before = 0;
  // A record from a later time than now belongs to another boot's clock: it says nothing.
  const bool recordHolds = pFacts.Record && pFacts.Record->LastFailure <= pFacts.Now;
  // Compares the optional: an unknown count (nullopt) is not 0, so it falls through to the record.
  if (pFacts.AutomaticRestarts == 0u) {
    before = 0;  // this run was started by a person, the boot or a package: a new count
  } else if (recordHolds) {
    const bool quietLongEnough =
        pLimit.ResetPeriod && pFacts.Now - pFacts.Record->LastFailure >= std::uint64_t{*pLimit.ResetPeriod} * 1000;
    before = quietLongEnough ? 0 : pFacts.Record->Failures;
  } else {
    // Without a record every restart systemd made since the last other start counts.
    before = pFacts.AutomaticRestarts.value_or(0);
  }
  // Every failure beyond the limit is refused alike; a count kept at the limit cannot wrap.
  const TFailureRecord record{std::min(before, pLimit.Restarts) + 1, pFacts.Now};
  return {record.Failures > pLimit.Restarts ? TStopVerdict::skNoRestart : TStopVerdict::skRestart, record};
}

namespace {

// The waits of the step after a stop: systemd has started the stop it was asked for at once
// unless it is very busy; the unit's stop time-out still bounds the whole step.
constexpr std::uint64_t cStopUnderWayLimitMs = 10000;
// Poll interval of CancelRestart while it waits for the stop job to run.
constexpr std::chrono::milliseconds cStopUnderWayPoll{50};

struct TUnitJob {
  std::string type;   // "start", "stop", "restart", ...
  std::string state;  // "waiting", "running"
};

// The jobs systemd holds for the unit ("systemctl list-jobs": "ID UNIT TYPE STATE" lines).
std::vector<TUnitJob> JobsOf(const std::string& pUnitName) {
  // Asks only the local machine; a failed run gives no jobs.
  const TSystemctlResult result = RunSystemctl({"list-jobs", "--no-legend", "--plain", "--", pUnitName});
  std::vector<TUnitJob> jobs;
  if (result.exitCode != 0) return jobs;
  for (const std::string& line : SplitLines(result.output)) {
    std::vector<std::string> fields;
    // Splits the line at runs of blanks; after the last field, find returns npos and the loop
    // ends.
    for (std::size_t at = line.find_first_not_of(' '); at != std::string::npos; at = line.find_first_not_of(' ', at)) {
      const std::size_t end = line.find(' ', at);
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
    // "42 web.service stop running" gives {stop, running}; lines of other units are skipped.
    if (fields.size() >= 4 && fields[1] == pUnitName) jobs.push_back({fields[2], fields[3]});
  }
  return jobs;
}

std::optional<std::uint32_t> AutomaticRestartsOf(const std::string& pServiceName) {
  std::uint32_t error = 0;
  auto properties = ShowProperties(pServiceName, {}, {"NRestarts"}, error);
  std::uint32_t restarts = 0;
  // A missing unit or an unreadable NRestarts gives no count, which JudgeStop treats apart from 0.
  if (!properties || !TryParseNumber((*properties)["NRestarts"], restarts)) return std::nullopt;
  return restarts;
}

std::optional<TFailureRecord> ReadFailureRecord(const std::string& pPath) {
  try {
    // Reads at most 4096 bytes; a missing or unreadable file, like a malformed one, gives no
    // record.
    return TFailureRecord::Parse(platform::ReadRegularFile(pPath, 4096));
  } catch (const platform::EFileOperationError&) {
    return std::nullopt;
  }
}

// "24 h", "90 min", "45 s".
std::string DurationText(std::uint32_t pSeconds) {
  // 86400 gives "24 h", 5400 gives "90 min", 45 gives "45 s"; 0 gives "0 s".
  if (pSeconds != 0 && pSeconds % 3600 == 0) return std::to_string(pSeconds / 3600) + " h";
  if (pSeconds != 0 && pSeconds % 60 == 0) return std::to_string(pSeconds / 60) + " min";
  return std::to_string(pSeconds) + " s";
}

std::string LimitReachedText(const std::string& pUnitName, const std::string& pResult, const TRestartLimit& pLimit,
                             const TFailureRecord& pRecord) {
  // Two wordings: with a period the failures must have followed each other closely, without one
  // they are counted since the last start.
  if (pLimit.ResetPeriod)
    return FormatMessage(
        Tr("%s is not restarted after this failure (%s): it failed %d times with less than %s between one failure "
           "and the next, and its restart rule allows %d restarts. It stays stopped until it is started "
           "(\"systemctl start %s\")."),
        TParams{pUnitName, pResult, pRecord.Failures, DurationText(*pLimit.ResetPeriod), pLimit.Restarts, pUnitName});
  return FormatMessage(Tr("%s is not restarted after this failure (%s): it failed %d times since it was started, and its "
                          "restart rule allows %d restarts. It stays stopped until it is started (\"systemctl start %s\")."),
                       TParams{pUnitName, pResult, pRecord.Failures, pLimit.Restarts, pUnitName});
}

// Asks systemd to stop the unit, which cancels the restart it would schedule once this step has
// ended, and waits until that stop is under way: a stop that systemd only takes up after the
// step would find the restart scheduled and leave the unit inactive instead of failed.
void CancelRestart(const std::string& pServiceName, const std::string& pUnitName) {
  // A stop that cannot be asked for is only warned about: systemd then makes its scheduled
  // restart.
  const std::uint32_t error = service_backend::SendRequest(pServiceName, {}, service_backend::TServiceRequest::srStop);
  if (error != 0) {
    TCommonMessageManager::WriteWarning(
        FormatMessage(Tr("systemd could not be asked to stop %s (error %d): it restarts the service once more."),
                      TParams{pUnitName, error}));
    return;
  }
  const std::uint64_t start = platform::Clock().TickCount();
  // Gives up after cStopUnderWayLimitMs without a word; the unit's stop time-out bounds the step
  // anyway.
  while (platform::Clock().TickCount() - start < cStopUnderWayLimitMs) {
    for (const TUnitJob& job : JobsOf(pUnitName))
      if (job.type == "stop" && job.state == "running") return;
    platform::Clock().Sleep(cStopUnderWayPoll);
  }
}

}  // namespace

// ---- TZELServiceApplication ----

int TZELServiceApplication::AfterStop(IInstallableService& pService, const std::string& pLimit) {
  constexpr int cExitUsage = 64;
  // The switch's value must parse as "N/seconds" or "N/infinity", with N above 0.
  const std::optional<TRestartLimit> limit = TRestartLimit::Parse(pLimit);
  if (!limit) {
    fErrors << FormatMessage(Tr("\"%s%s\" is no restart limit: it takes the number of restarts and the seconds without "
                                "a failure after which the count starts again, such as \"%s3/86400\"."),
                             TParams{std::string(cRestartLimitSwitch), pLimit, std::string(cRestartLimitSwitch)})
            << std::endl;
    return cExitUsage;
  }
  const std::optional<std::string> result = platform::GetEnvironmentVariable("SERVICE_RESULT");
  // systemd sets SERVICE_RESULT for ExecStopPost; without it the step was run by hand, so it does
  // nothing and exits with the usage code.
  if (!result || result->empty()) {
    fErrors << Tr("\"--restart-limit\" is the unit's step after each stop: systemd runs it (ExecStopPost=) and tells it "
                  "how the service ended ($SERVICE_RESULT). Run by hand it does nothing.")
            << std::endl;
    return cExitUsage;
  }
  const std::string unitName = TSystemdUnits::UnitFileName(pService.Name());
  const std::string recordPath = TSystemdUnits::FailureRecordPath(pService.Name());
  TStopFacts facts;
  facts.Result = *result;
  facts.Now = platform::Clock().TickCount();
  // A clean end needs no facts, so no systemctl runs for it.
  if (facts.Result != "success") {
    for (const TUnitJob& job : JobsOf(unitName))
      if (job.type != "start") facts.RequestedStop = true;
    facts.AutomaticRestarts = AutomaticRestartsOf(pService.Name());
    facts.Record = ReadFailureRecord(recordPath);
  }
  const TStopVerdict verdict = JudgeStop(*limit, facts);
  switch (verdict.Kind) {
    case TStopVerdict::skForget: {
      std::error_code ignored;
      // A missing record is no error, so the error code is ignored.
      std::filesystem::remove(recordPath, ignored);
      break;
    }
    case TStopVerdict::skNothing:
      break;
    case TStopVerdict::skRestart:
    case TStopVerdict::skNoRestart:
      try {
        // The new count is kept for a refused restart too, so each further failure is also refused
        // until a start or a quiet period.
        platform::WriteFileAtomically(recordPath, verdict.Record.Text());
      } catch (const platform::EFileOperationError& error) {
        // The next failure then counts the restarts systemd made instead.
        TCommonMessageManager::WriteWarning(
            FormatMessage(Tr("The failures of %s could not be counted in \"%s\": %s"), TParams{unitName, recordPath, error.Reason()}));
      }
      if (verdict.Kind == TStopVerdict::skNoRestart) {
        TCommonMessageManager::WriteNotice(mlError, LimitReachedText(unitName, facts.Result, *limit, verdict.Record));
        // The notice goes first, then the stop that cancels systemd's restart.
        CancelRestart(pService.Name(), unitName);
      }
      break;
  }
  // Exits 0 in every verdict, so systemd never sees the step itself fail.
  return 0;
}


void TZELServiceApplication::Install(IInstallableService& pService) {
  // Checks the rights before any handler runs.
  RequireRightsForUnitFolder();
  pService.DoBeforeInstall();
  const TServiceDefinition& definition = pService.Definition();
  TSystemdUnits::CheckAccountName(pService.ServiceStartName());
  // The account is checked for the unit first, then by the definition's own check when it has one.
  if (definition.CheckAccount) definition.CheckAccount(pService.ServiceStartName());
  const std::string displayName = pService.DisplayName().empty() ? pService.Name() : pService.DisplayName();
  // Built in memory from this program's own path; a path, name or account that cannot be written
  // into a unit throws here, before anything is written.
  TUnitFile unit =
      NewUnit(displayName, definition, platform::ModuleFileName(), pService.ServiceStartName(), definition.UnitHeader);
  {
    // While DoAfterInstall runs, EditUnit changes this unit instead of a file; if it throws,
    // nothing is written.
    TPendingUnit pending(pService.Name(), unit);
    pService.DoAfterInstall();
  }
  // Written only after the handlers' changes, as one file.
  platform::WriteFileAtomically(TSystemdUnits::UnitFilePath(pService.Name()), unit.Text());
  // Without a running systemd the unit is written but not enabled.
  if (!platform::SystemdRunning()) return;

  const std::string unitName = TSystemdUnits::UnitFileName(pService.Name());
  // The reload has to come first, so that systemd knows the new unit file before it enables it.
  RunSystemctl({"daemon-reload"});
  // An enable that fails throws, although the unit file stays written.
  const TSystemctlResult enabled = RunSystemctl({"enable", "--", unitName});
  if (enabled.exitCode != 0)
    throw EServiceInstallError(FormatMessage(Tr("The unit has been written, but systemd could not enable it: %s"),
                                             TParams{enabled.ran ? enabled.error : std::string("systemctl not found")}));

  const std::string& replaced = definition.ReplacedUnit;
  if (replaced.empty()) return;
  const TSystemctlResult isEnabled = RunSystemctl({"is-enabled", "--", replaced});
  const TSystemctlResult isActive = RunSystemctl({"is-active", "--", replaced});
  // The replaced unit is left alone unless it is enabled or active.
  if (!(isEnabled.exitCode == 0 && Trim(isEnabled.output).starts_with("enabled")) && isActive.exitCode != 0) return;
  // "disable --now" also stops it; failing that is only a warning, since the new unit is already
  // installed.
  const TSystemctlResult released = RunSystemctl({"disable", "--now", "--", replaced});
  if (released.exitCode == 0)
    Notice(FormatMessage(definition.ReplacedUnitNotice, TParams{replaced, pService.Name()}));
  else
    TCommonMessageManager::WriteWarning(FormatMessage(Tr("The distribution's %s could not be stopped and disabled: %s"),
                                                      TParams{replaced, released.error}));
}

// The rights come first, then the unit file must exist as a regular file.
void TZELServiceApplication::Uninstall(IInstallableService& pService) {
  RequireRightsForUnitFolder();
  const std::string path = TSystemdUnits::UnitFilePath(pService.Name());
  if (!std::filesystem::is_regular_file(path))
    throw EServiceInstallError(FormatMessage(Tr("The service is not installed: there is no unit file \"%s\"."), TParams{path}));
  const std::string unitName = TSystemdUnits::UnitFileName(pService.Name());
  if (platform::SystemdRunning()) {
    // Stops and disables in one call; failing that is only a warning, and the file is deleted
    // anyway.
    const TSystemctlResult disabled = RunSystemctl({"disable", "--now", "--", unitName});
    if (disabled.exitCode != 0)
      TCommonMessageManager::WriteWarning(
          FormatMessage(Tr("systemd could not stop and disable %s: %s"), TParams{unitName, disabled.error}));
  } else {
    // Without systemd nobody can disable the unit later: drop the link an earlier enable made.
    std::error_code ignored;
    // The link that enabling through WantedBy=multi-user.target would have made in the unit
    // folder.
    const auto wanted = std::filesystem::path(TSystemdUnits::UnitFolder()) / "multi-user.target.wants" / unitName;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(wanted, ignored))) std::filesystem::remove(wanted, ignored);
  }
  std::error_code error;
  // A failed remove throws only when it reports an error; a file gone in the meantime passes.
  if (!std::filesystem::remove(path, error) && error)
    throw EServiceInstallError(FormatMessage(Tr("The unit file \"%s\" could not be deleted: %s"), TParams{path, error.message()}));
  // The reload lets systemd drop the deleted unit.
  ReloadSystemd();
}

}  // namespace qelvar
