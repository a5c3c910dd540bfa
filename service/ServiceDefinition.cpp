#include "service/ServiceDefinition.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "messages/MessageManager.h"
#include "platform/System.h"
#include "service/QelvarControl.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

// On Linux the same text for the packaged unit and an installation from the build folder.
constexpr const char* kServiceDescription =
    platform::cWindows ? "This Windows system service controls the SpamAssassin daemon (spamd.exe)."
                       : "Qelvar: runs and supervises the SpamAssassin daemon spamd";

// Restarted 10 s after each of the first three failures within a day; not after the fourth.
constexpr std::uint32_t kResetPeriodSeconds = 86400;
constexpr std::uint32_t kRestartDelayMs = 10000;

// The unit of the distribution's own daemon, which would take the same port.
constexpr const char* kDistributionDaemonUnit = "spamd.service";

// Where sa-update keeps the keys it checks downloads with ("sa-update-keys", which it makes on
// its first run).
constexpr const char* kUpdateToolKeyFolder = "/etc/spamassassin";

std::vector<TUnitSetting> UnitSettings(const TUnitPaths& pPaths) {
  const std::string network = "The start tests the internet connection and the rules update reaches out to the rules "
                              "mirrors.";
  std::vector<TUnitSetting> settings = {
      {"Unit", "Documentation", "man:qelvar(8)", ""},
      {"Unit", "Wants", "network-online.target", network},
      {"Unit", "After", "network-online.target", ""},
      {"Unit", "Conflicts", kDistributionDaemonUnit,
       "The service runs spamd itself, on the same port, and ends every other spamd of the machine."},
      {"Service", "KillMode", "mixed",
       "The service stops its daemon and the update tool itself; whatever is left in the unit's\n"
       "control group (a gpg-agent that left the tool's process group, say) gets SIGKILL."},
      {"Service", "StandardOutput", "null",
       "The service reports to the system log itself; the daemon logs to \"SpamD.log\", and its copy of\n"
       "every line on the inherited standard error does not belong in the journal."},
      {"Service", "StandardError", "null", ""},
      {"Service", "ProtectSystem", "full",
       "Sandboxing, as far as the service's writes allow. The application-data folder (/var/lib) and\n"
       "the profile folder (the account's home) lie in trees that stay writable; \"path.config\" is\n"
       "written into the program folder, and sa-update keeps its keys in /etc/spamassassin. No\n"
       "ProtectHome= (the profile folder), no UMask= (the daemon's workers read the rules that the\n"
       "update tool writes)."},
      {"Service", "ReadWritePaths", pPaths.ProgramFolder + " -" + kUpdateToolKeyFolder, ""},
  };
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"PrivateTmp", "yes"},
           {"PrivateDevices", "yes"},
           {"ProtectHostname", "yes"},
           {"ProtectClock", "yes"},
           {"ProtectKernelTunables", "yes"},
           {"ProtectKernelModules", "yes"},
           {"ProtectKernelLogs", "yes"},
           {"ProtectControlGroups", "yes"},
           {"RestrictNamespaces", "yes"},
           {"RestrictRealtime", "yes"},
           {"RestrictSUIDSGID", "yes"},
           {"LockPersonality", "yes"},
           {"NoNewPrivileges", "yes"},
           {"MemoryDenyWriteExecute", "yes"},
           {"SystemCallArchitectures", "native"},
           {"SystemCallFilter", "@system-service"},
           {"SystemCallErrorNumber", "EPERM"},
           {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"}})
    settings.push_back({"Service", key, value, ""});
  settings.push_back({"Service", "CapabilityBoundingSet",
                      "CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL "
                      "CAP_NET_BIND_SERVICE CAP_SETGID CAP_SETUID",
                      "Root's rights the daemon needs: the port below 1024, the switch to its workers' account, the\n"
                      "Bayes folder given to that account; and the service ends every daemon."});
  return settings;
}

// The service keeps its data in /var/lib, serves on the daemon's port 783, keeps its single
// instance lock in /run, lets sa-update keep its keys in /etc/spamassassin and ends every other
// spamd of the machine: none of it works under an account of its own. Its daemon's workers are
// what runs without root's rights, under an account of theirs.
void CheckServiceAccount(const std::string& pAccount) {
  if (pAccount.empty() || pAccount == "root") return;
  throw EServiceInstallError(FormatMessage(
      Tr("The account \"%s\" given with \"/user=\" is refused: the service runs as root. Under another account it "
         "could not write its data folder in /var/lib, listen on the daemon's port 783, keep its lock in /run, let "
         "sa-update keep its keys in /etc/spamassassin, or end other spamd processes. Without \"/user=\" the daemon's "
         "workers still run under an account of their own, \"debian-spamd\"."),
      TParams{pAccount}));
}

// "10 s", "2500 ms"; "24 h", "90 min".
std::string Milliseconds(std::uint32_t pMilliseconds) {
  return pMilliseconds % 1000 == 0 ? std::to_string(pMilliseconds / 1000) + " s" : std::to_string(pMilliseconds) + " ms";
}
std::string Seconds(std::uint32_t pSeconds) {
  if (pSeconds != 0 && pSeconds % 3600 == 0) return std::to_string(pSeconds / 3600) + " h";
  if (pSeconds != 0 && pSeconds % 60 == 0) return std::to_string(pSeconds / 60) + " min";
  return std::to_string(pSeconds) + " s";
}

// pText in lines of at most 92 characters, broken at blanks.
std::string Wrapped(std::string_view pText) {
  constexpr std::size_t kWidth = 92;
  std::string wrapped;
  std::size_t lineStart = 0;
  std::size_t at = 0;
  while (at < pText.size()) {
    const std::size_t blank = pText.find(' ', at);
    const std::size_t wordEnd = blank == std::string_view::npos ? pText.size() : blank;
    if (wordEnd - lineStart > kWidth && at > lineStart) {
      wrapped.back() = '\n';  // the blank before this word
      lineStart = wrapped.size();
    }
    wrapped.append(pText.substr(at, wordEnd - at));
    if (wordEnd < pText.size()) wrapped += ' ';
    at = wordEnd + 1;
  }
  return wrapped;
}

}  // namespace

TServiceDefinition QelvarServiceDefinition() {
  TServiceDefinition definition;
  definition.ReadyStatus = "Supervising the SpamAssassin daemon";
  definition.Description = Tr(kServiceDescription);
  definition.FailureActions.ResetPeriod = kResetPeriodSeconds;
  definition.FailureActions.Actions = {{fatRestart, kRestartDelayMs},
                                       {fatRestart, kRestartDelayMs},
                                       {fatRestart, kRestartDelayMs},
                                       {fatNone, kRestartDelayMs}};
  definition.UnitHeader = "Written by \"qelvar /INSTALL\"; \"qelvar /UNINSTALL\" removes it.";
  definition.UnitSettings = UnitSettings;
  // The distribution's daemon listens on the same port, and the service ends every spamd of the
  // machine: the two cannot run side by side.
  definition.ReplacedUnit = kDistributionDaemonUnit;
  definition.ReplacedUnitNotice = Tr("The distribution's %s has been stopped and disabled: this service runs spamd itself, "
                                     "on the same port. Start it with \"systemctl start %s\".");
  definition.CheckAccount = CheckServiceAccount;
  return definition;
}

std::string PackagedUnitHeader(const TServiceDefinition& pDefinition) {
  std::string origin = "The unit of the Debian package, made from the same definition as the unit that \"qelvar "
                       "/INSTALL\" writes for an installation from the build folder. Change it with \"systemctl edit " +
                       std::string(kServiceName) + "\" (a drop-in, kept across upgrades), not here.";
  const auto& actions = pDefinition.FailureActions.Actions;
  std::size_t restarts = 0;
  while (restarts < actions.size() && actions[restarts].Type == fatRestart) ++restarts;
  if (restarts == 0) return Wrapped(origin) + "\n\n" + Wrapped("Not restarted after a failure.");
  const std::uint32_t reset = pDefinition.FailureActions.ResetPeriod;
  const std::string rule =
      "Restarted " + Milliseconds(actions.front().Delay) + " after a failure, at most " + std::to_string(restarts) +
      " times: the step after each stop (ExecStopPost=) counts the failures that systemd answers with a restart and "
      "cancels the restart beyond them, with one line in the journal; the unit stays failed then. Any start that is "
      "no automatic restart (at boot, by hand, by the package) begins a new count" +
      (reset == 0xFFFFFFFFu ? std::string(".") : ", and so do " + Seconds(reset) + " without a failure.") +
      " No start limit (StartLimitIntervalSec=0): systemd's counts every start, an administrator's restarts among "
      "them, and then refuses those too. \"-\" in front of the step: a stop goes on when the program cannot run.";
  return Wrapped(origin) + "\n\n" + Wrapped(rule);
}

}  // namespace qelvar
