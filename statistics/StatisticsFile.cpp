/*
 * Reads and writes the statistics file. A load decodes the file as of pNow. A missing file leaves
 * a fresh history with loNoFile. A read or format error moves the file aside, or leaves it in
 * place as loLeftAlone when it cannot be moved. A save encodes the history and writes it
 * atomically.
 */
#include "statistics/StatisticsFile.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"
#include "support/DateTime.h"
#include "support/PathUtils.h"

namespace qelvar::statistics {
namespace {

constexpr std::size_t kMaxFileBytes = kMaxStatisticsFileBytes;

// Renames the file to a free name of its own kind; the new name, or the system's error code.
int SetAside(const std::string& pPath, TTimePoint pNow, std::string& pNewName) {
  const std::filesystem::path path = ToPath(pPath);
  const std::string stamp = ToLocalTime(pNow).Compact();
  const std::string stem = FromPath(path.stem());
  const std::string extension = FromPath(path.extension());
  int error = 0;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string suffix = attempt == 1 ? "" : fmt::format("-{}", attempt);
    pNewName = FromPath(path.parent_path() / ToPath(fmt::format("{}.damaged-{}{}{}", stem, stamp, suffix, extension)));
    error = platform::MoveFileNoReplace(pPath, pNewName);
    if (error == 0 || !FileExists(pNewName)) return error;
  }
  return error;
}

}  // namespace

TStatisticsLoad LoadStatistics(const std::string& pPath, TTimePoint pNow) {
  TStatisticsLoad load;
  std::string reason;
  try {
    const std::string bytes = platform::ReadRegularFile(pPath, kMaxFileBytes);
    load.history = TMailHistory::Decode(bytes, pNow);
    load.outcome = TStatisticsLoad::loLoaded;
    return load;
  } catch (const platform::EFileOperationError& error) {
    // A missing file is no damage: the default load, loNoFile with an empty history, is returned.
    if (error.code() == std::errc::no_such_file_or_directory) return load;
    reason = error.what();
  } catch (const EStatisticsFormatError& error) {
    reason = error.what();
  }
  std::string newName;
  // A rename failure keeps the file where it is; the reason then carries both the read error and
  // the rename error.
  if (const int error = SetAside(pPath, pNow, newName); error != 0) {
    load.outcome = TStatisticsLoad::loLeftAlone;
    load.reason = fmt::format("{}; it could not be renamed: {}", reason,
                              std::error_code(error, platform::SystemErrorCategory()).message());
    return load;
  }
  load.outcome = TStatisticsLoad::loSetAside;
  load.setAsideAs = newName;
  load.reason = reason;
  return load;
}

void SaveStatistics(const std::string& pPath, const TMailHistory& pHistory) {
  platform::WriteFileAtomically(pPath, pHistory.Encode());
}

}  // namespace qelvar::statistics
