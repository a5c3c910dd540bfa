#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/System.h"

namespace qelvar::platform {

// File operations of the log writers that the standard library cannot express: appending a
// whole text in one open-write-close, and deletion that first tries to get the right to delete.
// Every operation is safe for concurrent use by multiple threads; none keeps a file open.

enum class TAppendOutcome {
  aoWritten,    // the text is in the file
  aoNoFolder,   // the file's folder did not exist and could not be created
  aoNotOpened,  // the file could not be opened or created (no right, it is a folder, ...)
};

// Opens `pPath` for appending (creating it and, when needed, its missing folders), writes
// `pPrefixWhenEmpty` first when the file is empty, then `pText`, and closes it again. The
// bytes of one call reach the file in one write where the system allows it, so lines written
// by several writers at once never interleave. Folder and open failures are reported by value
// (the caller decides whether the text is lost); a failure while writing to the opened file
// (a full disk) raises std::system_error.
TAppendOutcome AppendToFile(const std::string& pPath, std::string_view pText, std::string_view pPrefixWhenEmpty = {});

// Removes the file. When the system refuses, adds the owner's write permission to the file and
// tries again; when it still refuses and the process runs as root, takes ownership of the file
// and tries once more. The file's folder is never changed. A missing file counts as deleted.
// Returns whether the file is gone.
bool ForceDeleteFile(const std::string& pPath);

// The file's size in bytes; -1 when it does not exist or cannot be examined.
std::int64_t FileSize(const std::string& pPath);

// Whether file names that differ only in letter case name the same file here (Windows: yes).
inline constexpr bool cFileNamesIgnoreCase = cWindows;

// Moves a file to pTarget, which must not exist yet: returns 0, or the system's error code
// (EEXIST-like when a file is already there) and leaves the source where it was. Works across
// file systems (copy, then delete the source).
int MoveFileNoReplace(const std::string& pSource, const std::string& pTarget);

// The path with every short (8.3) name of its existing part written in full
// ("C:\PROGRA~1\Example" becomes "C:\Program Files\Example"); what does not exist yet is kept as
// given. Linux has no short names: the path comes back as it is.
std::string ExpandShortNames(const std::string& pPath);
// The short (8.3) form of an existing path where the file system keeps short names; else the
// path as it is.
std::string ShortPathName(const std::string& pPath);

// Copies the file's content to pTarget, replacing a file that is there already (mingw-w64's
// standard library refuses to replace one). Returns 0 or the system's error code.
int CopyFileReplacing(const std::string& pSource, const std::string& pTarget);

// Whether the system knows an account of that name. Windows is never asked (false there).
bool AccountExists(const std::string& pAccount);

// Gives the folder to the account that a daemon's workers run under when the daemon is started
// with the system's administrator rights: the account and its group become the owners of the
// folder (mode 0700) and of every regular file directly in it that belongs to another account
// (mode 0600: data that a worker of another account wrote before). Files the account owns keep their mode. Links are neither followed nor
// changed, and subfolders keep their owner. Does nothing without administrator rights, and
// nothing on Windows, where the workers keep the daemon's account. Returns the system's error
// code, 0 on success or when there was nothing to do; ENOENT-like when there is no such account.
int GiveFolderToAccount(const std::string& pFolder, const std::string& pAccount);

// Makes a configuration file readable by that account and by nobody else but its owner: with
// administrator rights the process's own account owns it, the account's group is its group,
// mode 0640; without them the daemon runs under the process's own account and the mode
// becomes 0600. A link is not followed. Nothing on Windows. Returns the system's error code or 0.
int ShareFileWithAccount(const std::string& pFile, const std::string& pAccount);

// Who owns a file and what its permission bits are (a link itself, not what it leads to; the
// owner of /proc/PID is the process's account). Names are numbers where the system knows none.
struct TFileOwnership {
  std::string owner;
  std::string group;
  std::uint32_t mode = 0;  // the permission bits, 07777
};
// nullopt when the file cannot be examined, and on Windows.
std::optional<TFileOwnership> FileOwnership(const std::string& pPath);

}  // namespace qelvar::platform
