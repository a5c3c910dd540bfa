#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options/QelvarOptions.h"

// SpamAssassin's working folders, put in place before the daemon's first start: the profile
// folder, the user preferences, "path.config", the Bayes folder and the backups of what is
// replaced, and the account the daemon's workers run under.
//
// Steps of the service's start, which calls them under the controller's guard with its
// settings. A file or folder that cannot be written, copied or moved is reported as an error (a
// setting of the daemon's workers as a warning) and the start goes on, unless a step says
// otherwise.
namespace qelvar {

// The note a folder of an older layout gets when it is kept (RemoveMovedFolder): it names what
// did not reach its new place, for the administrator and for the next start.
inline constexpr const char* kKeptFolderNoteName = "QELVAR-FOLDER-KEPT.txt";

// Deletes a folder whose content has been moved or copied elsewhere (pArrived: files whose
// copy was made), but only when nothing else is left below it but empty folders (and special
// files such as sockets); otherwise it stays and an error names what is left. That error is
// told once: the note kKeptFolderNoteName in the folder keeps its text, and a later call that
// finds the same things left writes it at debug level only. True when the folder is gone.
bool RemoveMovedFolder(const std::string& pFolder, const std::vector<std::string>& pArrived = {});

// Copies the configuration files of an older layout (subfolders included, each to the same
// place below pTarget) into pTarget and moves them into the same places below its backup
// folder; returns the files whose copy was made. A file that cannot be copied or moved is
// reported as an error, and the next one is taken.
std::vector<std::string> MigrateConfigFiles(const std::string& pSource, const std::string& pTarget);
// Moves what one profile folder holds into another, subfolders included; the old folder goes
// only when nothing is left in it.
void MoveProfileFiles(const std::string& pSource, const std::string& pTarget);
// Settles the settings' UserProfilePath (moving an older profile's files there) and creates the
// folder; the settings are written afterwards whatever happened (in the service executable).
void PrepareUserProfile(TQelvarOptions& pOptions);
// "user_prefs" in the profile folder.
std::string UserPrefsPath(const TQelvarOptions& pOptions);
// Writes "path.config" in the SpamAssassin folder when it is missing; a file that cannot be
// written is reported as an error (the daemon then uses its default folders).
void EnsurePathConfig(TQelvarOptions& pOptions);
// The service's Bayes folder ("sa-bayes" in the application-data folder).
std::string BayesFolder(const TQelvarOptions& pOptions);
// Moves Bayes files that older versions left in the profile folder into the Bayes folder's
// backup folder; one that is there already stays where it is.
void BackupBayesFiles(const TQelvarOptions& pOptions);
// The program pName (without the system's suffix) in the settings' SpamAssassin folder.
std::string SpamAssassinProgram(TQelvarOptions& pOptions, std::string_view pName);
// The folder of the daemon's own logs ("sa-logs" in the application-data folder), created when
// missing.
std::string DaemonLogFolder();
// A file the start could not write: the administrator hears which and why (an error), and the
// start goes on (a full disk must not keep the daemon from running).
void ReportUnwritten(const std::string& pPath, const std::string& pReason);

// The account Debian's SpamAssassin package makes for its daemon's workers.
inline constexpr const char* kDaemonWorkerAccount = "debian-spamd";
// The account the daemon's workers run under: with root's rights "debian-spamd", the account
// SpamAssassin's package makes for them, or "nobody" where it does not exist; without root's
// rights none (the workers keep the service's account). DaemonWorkerAccount decides for this
// process.
std::string ChooseDaemonWorkerAccount(bool pSuperuser, const std::string& pPreferred);
std::string DaemonWorkerAccount();
// Makes a configuration file the daemon reads (such as "local.cf", which may hold passwords)
// readable by the daemon's workers and by no one else but its owner: root:ACCOUNT 0640 with
// root's rights, 0600 without. A failure is written as a warning; the start goes on.
void ShareWithDaemonWorkers(const std::string& pFile);

// The daemon account's profile folder: "UserProfilePath" of the settings, read once per
// process and kept.
std::string GetUserProfilePath();
// Forgets the kept profile path (tests).
void ResetUserProfilePath();
// Copies "user_prefs.template" of the rules folder to "user_prefs" in the profile folder;
// reports a failure as an error and carries on.
void ImportUserPrefs();

}  // namespace qelvar
