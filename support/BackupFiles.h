#pragma once

#include <string>

namespace qelvar {

// Numbered backups of a file, backup 0 the newest: for "/x/Service.log" they are
// "/x/Service.bak0.log", "/x/Service.bak1.log", ...; a name without extension gets the number
// appended ("/x/Log" -> "/x/Log.bak0"). Used for "Service.log", the daemon's log and the
// settings files.

// The name of backup `pIndex` of `pFilePath`, in the same folder.
std::string BackupFileName(const std::string& pFilePath, int pIndex);

// Makes room for a new newest backup and copies the file into it:
// 1. returns 2 when the file does not exist, touching nothing;
// 2. deletes backup pCount-1 (forced deletion; a missing backup is fine);
// 3. when pCount > 1, finds the lowest index g in 1..pCount-1 without a backup and renames
//    g-1 to g, ..., 0 to 1 (backups above that gap stay as they are);
// 4. copies the file to backup 0 unless a file of that name exists (so with pCount <= 0 an
//    existing backup 0 is kept); a copy that fails half-way (a full disk) is removed again;
// 5. returns 0. The file itself stays; callers delete it when they need to.
// A failing step (delete, rename, copy) is skipped and the rotation goes on.
// Not guarded against two rotations of the same file at once; callers serialise.
int RotateBackupFiles(const std::string& pFilePath, int pCount);

// What MoveToNewestBackup did with the file.
enum class TBackupMove {
  bmMissing,  // there was no such file; nothing was touched
  bmRenamed,  // the file is backup 0 now and gone from its place
  bmCopied,   // it could not be renamed: backup 0 is a copy of it, and the file stays
  bmFailed,   // no backup 0 could be made (no room for it, or a failed copy, which is removed
              // again); the file stays
  bmKept,     // pCount <= 0 and a backup 0 exists: it is kept, and the file stays
};

// Makes room for a new newest backup as RotateBackupFiles does (steps 2 and 3), then makes the
// file itself backup 0 by renaming it: no byte is copied, so a huge or sparse file needs no free
// space and its backup is complete the moment it exists. Where the rename is refused (the file
// is a link, or lies on another file system than its folder's), the file is copied instead and
// stays, as with RotateBackupFiles; the caller decides whether to delete it. With pCount <= 0 an
// existing backup 0 is kept. Not guarded against two rotations of the same file at once.
TBackupMove MoveToNewestBackup(const std::string& pFilePath, int pCount);

}  // namespace qelvar
