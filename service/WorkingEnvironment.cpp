#include "service/WorkingEnvironment.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "options/OptionsReaderWriter.h"
#include "options/QelvarOptions.h"
#include "options/PathConfig.h"
#include "platform/AtomicFile.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"
#include "platform/ThisProcess.h"
#include "service/Messages.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

constexpr const char* kProfileFolderName = ".spamassassin";
constexpr const char* kBackupFolderName = "backup";
// The account every daemon started by root falls back to, where there is no kDaemonWorkerAccount.
constexpr const char* kSharedAccount = "nobody";

std::mutex gProfilePathLock;
std::string gProfilePath;

// An error of the operating system while copying or moving files: the kind the migration
// reports per file and goes on.
class EFileCopyError : public EZelException {
 public:
  using EZelException::EZelException;
};

void MoveIntoFolder(const fs::path& pFile, const fs::path& pFolder) {
  fs::create_directories(pFolder);
  const int error = platform::MoveFileNoReplace(FromPath(pFile), FromPath(pFolder / pFile.filename()));
  if (error != 0)
    throw fs::filesystem_error("move", pFile, pFolder / pFile.filename(), std::error_code(error, platform::SystemErrorCategory()));
}

std::string WithoutTrailingSeparator(std::string pPath) {
  while (pPath.size() > 1 && platform::IsPathDelimiter(pPath.back())) pPath.pop_back();
  return pPath;
}

bool SamePath(const std::string& pA, const std::string& pB) {
  const std::string a = WithoutTrailingSeparator(pA);
  const std::string b = WithoutTrailingSeparator(pB);
  return platform::cFileNamesIgnoreCase ? SameText(a, b) : a == b;
}


// A named pipe, a socket, a device: nothing a migration could carry (a key agent's socket is
// made anew by the next agent), and nothing that keeps a folder from going.
bool IsSpecialFile(const fs::file_status& pStatus) {
  return fs::exists(pStatus) && !fs::is_regular_file(pStatus) && !fs::is_directory(pStatus) && !fs::is_symlink(pStatus);
}

// Every file below a folder, subfolders included, as paths relative to it, listed before any
// of them is touched: regular files and links (not followed; a link to a folder counts as a
// file). Special files are left out.
std::vector<fs::path> FilesBelow(const std::string& pFolder) {
  std::vector<fs::path> files;
  std::error_code error;
  const fs::path root = ToPath(pFolder);
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code statusError;
    const fs::file_status status = entry->symlink_status(statusError);
    if (fs::is_directory(status) || IsSpecialFile(status)) continue;
    files.push_back(entry->path().lexically_relative(root));
  }
  return files;
}

// Moves every entry of pSource into pTarget under its own name, a subfolder as a whole where the
// target has none of that name, else entry by entry into the target's; an entry whose name the
// target has already stays where it is.
void MoveEntries(const fs::path& pSource, const fs::path& pTarget) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(pSource, error)) entries.push_back(entry);
  fs::create_directories(pTarget, error);
  for (const fs::directory_entry& entry : entries) {
    std::error_code statusError;
    const fs::file_status status = entry.symlink_status(statusError);
    const fs::path target = pTarget / entry.path().filename();
    if (fs::is_directory(status)) {
      const bool taken = fs::exists(fs::symlink_status(target, statusError));
      // A rename carries the whole subfolder (not across file systems: then one by one).
      if (!taken && platform::MoveFileNoReplace(FromPath(entry.path()), FromPath(target)) == 0) continue;
      if (!taken || fs::is_directory(fs::symlink_status(target, statusError))) MoveEntries(entry.path(), target);
      continue;
    }
    if (IsSpecialFile(status) || entry.path().filename() == kKeptFolderNoteName) continue;
    // A target that has a file of that name keeps its own; this one stays.
    platform::MoveFileNoReplace(FromPath(entry.path()), FromPath(target));
  }
}

}  // namespace

void ReportUnwritten(const std::string& pPath, const std::string& pReason) {
  TCommonMessageManager::WriteError(Format("\"%s\" could not be written: %s", TParams{pPath, pReason}));
}

std::string SpamAssassinProgram(TQelvarOptions& pOptions, std::string_view pName) {
  return TPath::Combine(pOptions.GetSpamAssassinPath(), std::string(pName) + std::string(kExecutableSuffix));
}

std::string DaemonLogFolder() {
  const std::string folder = TPath::Combine(GetAppDataPath(), "sa-logs");
  if (!DirectoryExists(folder)) fs::create_directories(folder);
  return folder;
}

std::string BayesFolder(const TQelvarOptions& pOptions) { return TPath::Combine(pOptions.GetAppDataPath(), "sa-bayes"); }

std::string ChooseDaemonWorkerAccount(bool pSuperuser, const std::string& pPreferred) {
  // Windows' daemon serves every connection under its own account.
  if (platform::cWindows || !pSuperuser) return {};
  return platform::AccountExists(pPreferred) ? pPreferred : kSharedAccount;
}

std::string DaemonWorkerAccount() {
  return ChooseDaemonWorkerAccount(platform::RunningAsSuperuser(), kDaemonWorkerAccount);
}

void ShareWithDaemonWorkers(const std::string& pFile) {
  const std::string account = DaemonWorkerAccount();
  if (const int error = platform::ShareFileWithAccount(pFile, account); error != 0)
    TCommonMessageManager::WriteWarning(
        FormatMessage(Tr("The access to \"%s\" could not be limited to its owner and the daemon's workers: %s"),
                      TParams{pFile, std::error_code(error, platform::SystemErrorCategory()).message()}));
}

std::string UserPrefsPath(const TQelvarOptions& pOptions) {
  return TPath::Combine(pOptions.UserProfilePath.empty() ? "./" : pOptions.UserProfilePath, "user_prefs");
}

std::vector<std::string> MigrateConfigFiles(const std::string& pSource, const std::string& pTarget) {
  std::vector<std::string> copied;
  if (!DirectoryExists(pSource)) return copied;
  // Files in subfolders too (sa-update's keyring, say), each to the same place below the target
  // and below its backup folder.
  for (const fs::path& relative : FilesBelow(pSource)) {
    const fs::path file = ToPath(pSource) / relative;
    if (relative.filename() == kKeptFolderNoteName) continue;
    try {
      const fs::path copy = ToPath(pTarget) / relative;
      fs::create_directories(copy.parent_path());
      if (const int error = platform::CopyFileReplacing(FromPath(file), FromPath(copy)); error != 0)
        throw fs::filesystem_error("copy", file, copy, std::error_code(error, platform::SystemErrorCategory()));
      copied.push_back(FromPath(file));
      MoveIntoFolder(file, (ToPath(pTarget) / kBackupFolderName / relative).parent_path());
    } catch (const fs::filesystem_error& error) {
      TCommonMessageManager::WriteError(FormatMessage(
          Tr("%s. File: %s Source: %s, Target: %s"), TParams{error.code().message(), FromPath(file), pSource, pTarget}));
    }
  }
  return copied;
}

bool RemoveMovedFolder(const std::string& pFolder, const std::vector<std::string>& pArrived) {
  std::set<fs::path> arrived;
  for (const std::string& file : pArrived) arrived.insert(ToPath(file).lexically_normal());
  // Links are listed, not followed: what they lead to is not this folder's content.
  std::vector<std::string> left;
  std::error_code error;
  const fs::path note = ToPath(pFolder) / kKeptFolderNoteName;
  for (fs::recursive_directory_iterator entry(ToPath(pFolder), error), end; !error && entry != end; entry.increment(error)) {
    std::error_code statusError;
    const fs::file_status status = entry->symlink_status(statusError);
    if (fs::is_directory(status) || IsSpecialFile(status) || entry->path() == note) continue;
    if (!arrived.contains(entry->path().lexically_normal())) left.push_back(FromPath(entry->path()));
  }
  if (error) left.push_back(FromPath(ToPath(pFolder)) + ": " + error.message());
  if (left.empty()) {
    fs::remove_all(ToPath(pFolder), error);
    return !error;
  }
  std::string text = Format("The folder \"%s\" was kept: these files in it did not reach their new place:", TParams{pFolder});
  for (const std::string& file : left) text += kLineBreak + file;
  // A lasting state is told once: the note in the folder remembers what was told, across the
  // service's starts, until what is left changes (or the note is deleted).
  std::string told;
  try {
    told = platform::ReadRegularFile(FromPath(note), kMaxSettingsFileBytes);
  } catch (const platform::EFileOperationError&) {
    // not told yet
  }
  if (told == text) {
    TCommonMessageManager::WriteDebug(text);
    return false;
  }
  TCommonMessageManager::WriteError(text);
  try {
    platform::WriteFileAtomically(FromPath(note), text);
  } catch (const platform::EFileOperationError&) {
    // Told again at the next start: the folder cannot even take the note.
  }
  return false;
}

void PrepareUserProfile(TQelvarOptions& pOptions) {
  TQelvarOptions& options = pOptions;
  struct TAlways {
    TQelvarOptions& options;
    ~TAlways() {
      try {
        if (RunningInsideServiceExecutable()) options.WriteOptionsIfIntended();
        TCommonMessageManager::WriteDebug(Tr("UserProfilePath: ") + options.UserProfilePath);
      } catch (const std::exception& error) {
        TCommonMessageManager::WriteError(error);
      }
    }
  } always{options};

  // A 64-bit daemon on Windows reads the system account's profile in its native folder,
  // not in the 32-bit view of it; systems without a Windows folder have no such views.
  const std::string windows = platform::WindowsFolder();
  const bool x64 = !windows.empty() && options.GetIsSpamdx64();
  if (x64) {
    const std::string wow = TPath::Combine(windows, "SysWOW64/config/systemprofile/");
    const std::string native = TPath::Combine(windows, "System32/config/systemprofile/");
    const std::string lower = LowerCase(options.UserProfilePath);
    if (const auto at = lower.find(LowerCase(wow)); at != std::string::npos)
      options.UserProfilePath.replace(at, wow.size(), native);
  }
  if (!options.UserProfilePath.empty() && DirectoryExists(options.UserProfilePath)) return;

  const std::string newLocation = TPath::Combine(platform::HomeFolder().empty() ? "/" : platform::HomeFolder(),
                                                 kProfileFolderName);
  if (x64) {
    const std::string oldLocation = TPath::Combine(windows, std::string("SysWOW64/config/systemprofile/") + kProfileFolderName);
    if (DirectoryExists(oldLocation)) {
      fs::create_directories(newLocation);
      MoveProfileFiles(oldLocation, newLocation);
    }
  }
  if (!options.UserProfilePath.empty() && !SamePath(options.UserProfilePath, newLocation))
    MoveProfileFiles(options.UserProfilePath, newLocation);
  options.UserProfilePath = newLocation;
  if (!DirectoryExists(newLocation)) fs::create_directories(newLocation);
}

void MoveProfileFiles(const std::string& pSource, const std::string& pTarget) {
  // Only a folder is emptied and deleted: a stored profile path that names a file is a setting
  // gone wrong, and the file is not the service's to delete.
  if (!DirectoryExists(pSource)) return;
  // Subfolders go too. A target that already has a file of a name keeps its own; that one stays
  // in the old folder, which then stays too.
  MoveEntries(ToPath(pSource), ToPath(pTarget));
  RemoveMovedFolder(pSource);
}

std::string GetUserProfilePath() {
  std::lock_guard lock(gProfilePathLock);
  if (gProfilePath.empty()) {
    auto options = CreateServiceOptions();
    gProfilePath = options->UserProfilePath;
  }
  return gProfilePath;
}

void ResetUserProfilePath() {
  std::lock_guard lock(gProfilePathLock);
  gProfilePath.clear();
}

void ImportUserPrefs() {
  const std::string source = TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinRulesDirPath(), "user_prefs.template");
  const std::string folder = GetUserProfilePath();
  const std::string target = TPath::Combine(folder.empty() ? "./" : folder, "user_prefs");
  Debug("Importing user_prefs: ");
  TCommonMessageManager::WriteDebug(Tr("  from: ") + source);
  TCommonMessageManager::WriteDebug(Tr("  to:   ") + target);
  try {
    if (!FileExists(source)) throw EFileCopyError(FormatMessage(Tr("File \"%s\" is missing."), TParams{source}));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !DirectoryExists(folder))
      throw EFileCopyError(FormatMessage(Tr("Creation of directory \"%s\" failed."), TParams{folder}));
    fs::directory_iterator listing(folder, error);
    if (error) throw EFileCopyError(FormatMessage(Tr("Directory \"%s\" is not accessible."), TParams{folder}));
    if (const int failure = platform::CopyFileReplacing(source, target); failure != 0)
      throw EFileCopyError(Tr("Copying the user_prefs template failed: ") +
                           std::error_code(failure, platform::SystemErrorCategory()).message());
    Debug("Import successful.");
  } catch (const EFileCopyError& failure) {
    TCommonMessageManager::WriteError(Tr("user_prefs import failed: ") + failure.what());
  }
}

void EnsurePathConfig(TQelvarOptions& pOptions) {
  TQelvarOptions& options = pOptions;
  const std::string file = TPath::Combine(options.GetSpamAssassinPath(), "path.config");
  if (FileExists(file)) return;
  const std::string rules = TPath::Combine(options.GetAppDataPath(), "sa-rules");
  try {
    TSpamAssassinPathConfig(file, rules, TPath::Combine(options.GetAppDataPath(), "sa-config"), rules).Save();
  } catch (const platform::EFileOperationError& error) {
    // Without it the service and the daemon use the same folders by default.
    ReportUnwritten(file, error.Reason());
  }
}

void BackupBayesFiles(const TQelvarOptions& pOptions) {
  const std::string profile = pOptions.UserProfilePath;
  const fs::path backup = ToPath(BayesFolder(pOptions)) / kBackupFolderName;
  for (const char* name : {"bayes_toks", "bayes_seen"}) {
    const fs::path file = ToPath(profile.empty() ? "." : profile) / name;
    if (!FileExists(FromPath(file))) continue;
    try {
      MoveIntoFolder(file, backup);
    } catch (const fs::filesystem_error&) {
      // The backup already holds such a file: this one stays where it is.
    }
  }
}

}  // namespace qelvar
