#include "support/BackupFiles.h"

#include <filesystem>

#include "platform/FileSystem.h"
#include "support/PathUtils.h"

namespace qelvar {

namespace fs = std::filesystem;

std::string BackupFileName(const std::string& pFilePath, int pIndex) {
  const fs::path path = ToPath(pFilePath);
  fs::path name = path.stem();
  name += ".bak" + std::to_string(pIndex);
  name += path.extension();
  // The folder part stays as it was written, delimiters included.
  fs::path backup = path;
  backup.replace_filename(name);
  return FromPath(backup);
}

namespace {

// Deletes the backup beyond the limit and moves the others up by one, up to the first gap.
void MakeRoomForNewestBackup(const std::string& pFilePath, int pCount) {
  std::error_code error;
  if (pCount > 0) platform::ForceDeleteFile(BackupFileName(pFilePath, pCount - 1));
  if (pCount > 1) {
    int gap = 1;
    while (gap < pCount - 1 && fs::exists(ToPath(BackupFileName(pFilePath, gap)), error)) ++gap;
    for (int index = gap; index >= 1; --index)
      fs::rename(ToPath(BackupFileName(pFilePath, index - 1)), ToPath(BackupFileName(pFilePath, index)), error);
  }
}

bool NewestBackupExists(const std::string& pFilePath) {
  std::error_code error;
  return fs::exists(fs::symlink_status(ToPath(BackupFileName(pFilePath, 0)), error));
}

// Copies the file to backup 0 unless that exists. A copy that fails half-way (a full disk) is
// removed: it would hold the last free space and back nothing up. True when the copy was made.
bool CopyToNewestBackup(const std::string& pFilePath) {
  if (NewestBackupExists(pFilePath)) return false;
  const fs::path newest = ToPath(BackupFileName(pFilePath, 0));
  std::error_code error;
  fs::copy_file(ToPath(pFilePath), newest, error);
  if (!error) return true;
  std::error_code ignored;
  if (fs::is_regular_file(fs::symlink_status(newest, ignored))) fs::remove(newest, ignored);
  return false;
}

}  // namespace

int RotateBackupFiles(const std::string& pFilePath, int pCount) {
  std::error_code error;
  if (!fs::exists(ToPath(pFilePath), error)) return 2;
  MakeRoomForNewestBackup(pFilePath, pCount);
  CopyToNewestBackup(pFilePath);
  return 0;
}

TBackupMove MoveToNewestBackup(const std::string& pFilePath, int pCount) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(ToPath(pFilePath), error);
  if (!fs::exists(status)) return TBackupMove::bmMissing;
  MakeRoomForNewestBackup(pFilePath, pCount);
  // With pCount <= 0 the backup there is stays; otherwise it could not be made way for (a folder
  // in its place, say).
  if (NewestBackupExists(pFilePath)) return pCount <= 0 ? TBackupMove::bmKept : TBackupMove::bmFailed;
  if (fs::is_regular_file(status)) {
    // A link would be moved instead of the file it leads to: that one is copied.
    fs::rename(ToPath(pFilePath), ToPath(BackupFileName(pFilePath, 0)), error);
    if (!error) return TBackupMove::bmRenamed;
  }
  return CopyToNewestBackup(pFilePath) ? TBackupMove::bmCopied : TBackupMove::bmFailed;
}

}  // namespace qelvar
