/*
 * Keeps numbered copies of a file: each rotation drops the copy at index pCount - 1, moves the
 * others up one index and copies the file to index 0.
 */
#include "messages/BackupFiles.h"

#include <filesystem>

#include "platform/FileSystem.h"
#include "support/PathUtils.h"

namespace qelvar {

namespace fs = std::filesystem;

// "logs/app.txt" with index 2 gives "logs/app.bak2.txt".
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

int RotateBackupFiles(const std::string& pFilePath, int pCount) {
  std::error_code error;
  if (!fs::exists(ToPath(pFilePath), error)) return 2;

  if (pCount > 0) platform::ForceDeleteFile(BackupFileName(pFilePath, pCount - 1));

  if (pCount > 1) {
    int gap = 1;
    while (gap < pCount - 1 && fs::exists(ToPath(BackupFileName(pFilePath, gap)), error)) ++gap;
    for (int index = gap; index >= 1; --index)
      fs::rename(ToPath(BackupFileName(pFilePath, index - 1)), ToPath(BackupFileName(pFilePath, index)), error);
  }

  const std::string newest = BackupFileName(pFilePath, 0);
  if (!fs::exists(fs::symlink_status(ToPath(newest), error))) fs::copy_file(ToPath(pFilePath), ToPath(newest), error);
  return 0;
}

}  // namespace qelvar
