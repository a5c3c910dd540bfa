#include "messages/FileMessageHandler.h"
#include "support/PathUtils.h"

#include <filesystem>

#include "support/BackupFiles.h"
#include "support/TextEncoding.h"
#include "platform/FileSystem.h"

namespace qelvar {
namespace {

constexpr std::string_view cByteOrderMark = "\xEF\xBB\xBF";
constexpr std::int64_t cMegabyte = 1048576;

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(ToPath(path), error);
  return error ? path : FromPath(absolute.lexically_normal());
}

}  // namespace

TFileMessageHandler::TFileMessageHandler() { SetFilePath(cDefaultFilePath); }

TFileMessageHandler::~TFileMessageHandler() {
  std::lock_guard lock(fFileLock);
  fFileClosed = true;
}

TFileMessageHandlerModes TFileMessageHandler::GetAppend() const {
  std::lock_guard lock(fFileLock);
  return fAppend;
}
std::string TFileMessageHandler::GetFilePath() const {
  std::lock_guard lock(fFileLock);
  return fFilePath;
}
std::int32_t TFileMessageHandler::GetMaxBakFileCount() const {
  std::lock_guard lock(fFileLock);
  return fMaxBakFileCount;
}
std::int32_t TFileMessageHandler::GetMaxFileSize() const {
  std::lock_guard lock(fFileLock);
  return fMaxFileSize;
}
bool TFileMessageHandler::GetPrintHeader() const {
  std::lock_guard lock(fFileLock);
  return fPrintHeader;
}
void TFileMessageHandler::SetAppend(TFileMessageHandlerModes pAppend) {
  std::lock_guard lock(fFileLock);
  fAppend = pAppend;
}
void TFileMessageHandler::SetMaxBakFileCount(std::int32_t pMaxBakFileCount) {
  std::lock_guard lock(fFileLock);
  fMaxBakFileCount = pMaxBakFileCount < 0 ? 0 : pMaxBakFileCount;
}
void TFileMessageHandler::SetMaxFileSize(std::int32_t pMaxSizeInMB) {
  std::lock_guard lock(fFileLock);
  fMaxFileSize = pMaxSizeInMB <= 0 ? 1 : pMaxSizeInMB;
}
void TFileMessageHandler::SetPrintHeader(bool pPrintHeader) {
  std::lock_guard lock(fFileLock);
  fPrintHeader = pPrintHeader;
}

void TFileMessageHandler::SetFilePath(const std::string& pFilePath) {
  const std::string path = AbsolutePath(pFilePath);
  std::lock_guard lock(fFileLock);
  if (path == fFilePath) return;
  fFileClosed = true;
  fFilePath = path;
  RollOverCheck();
}

void TFileMessageHandler::RollOverCheck() {
  const std::int64_t size = platform::FileSize(fFilePath);
  if (size < static_cast<std::int64_t>(fMaxFileSize) * cMegabyte) return;
  RollOver();
}

void TFileMessageHandler::RollOver() {
  if (fMaxBakFileCount > 0) RotateBackupFiles(fFilePath, fMaxBakFileCount);
  std::error_code error;
  std::filesystem::remove(ToPath(fFilePath), error);
  if (!error || !std::filesystem::exists(ToPath(fFilePath), error)) {
    fFileClosed = true;
    return;
  }
  // A file that cannot be deleted stays and is continued; the next attempt waits until another
  // MaxFileSize megabytes have been written, instead of copying the whole file at every line.
  fCountedSize = 0;
}

std::string TFileMessageHandler::StartFile() {
  std::error_code error;
  const bool exists = std::filesystem::exists(ToPath(fFilePath), error);
  const bool headerDue = fPrintHeader && (!exists || fAppend == fmhmOverwrite);
  // A file that cannot be deleted stays and is continued.
  if (exists && fAppend == fmhmOverwrite) platform::ForceDeleteFile(fFilePath);
  fFileClosed = false;
  const std::int64_t size = platform::FileSize(fFilePath);
  fCountedSize = size < 0 ? 0 : size;
  return headerDue ? ToValidUtf8(GetMessageFormat()) + "\r\n" : std::string();
}

void TFileMessageHandler::CountWritten(std::size_t pBytes) {
  fCountedSize += static_cast<std::int64_t>(pBytes);
  const std::int64_t limit = static_cast<std::int64_t>(fMaxFileSize) * cMegabyte;
  if (fCountedSize < limit) return;
  // The count says the limit is passed; the file system has the last word, since the file may
  // have been moved, emptied or deleted by someone else meanwhile. That is one question per
  // MaxFileSize megabytes written, not one per line.
  const std::int64_t size = platform::FileSize(fFilePath);
  if (size >= limit) RollOver();
  else fCountedSize = size < 0 ? 0 : size;
}

void TFileMessageHandler::DoWrite(const std::string& pMessage, const std::string& pExceptionText,
                                  TMessageLevel pMessageLevel, const std::string& pCategory) {
  std::string line = ApplyMessageFormat(pMessage, pExceptionText, pMessageLevel, pCategory);
  MakeValidUtf8(line);
  // Messages quote text from outside (a daemon's error output, a settings value); a log read
  // on a terminal must not let such bytes drive the terminal.
  line = EscapeControlCharacters(line, true) + "\r\n";
  std::lock_guard lock(fFileLock);
  const std::string text = fFileClosed ? StartFile() + line : std::move(line);
  // Header and first line go out in one append; the result is the same as two.
  const std::int64_t before = fCountedSize;
  if (platform::AppendToFile(fFilePath, text, cByteOrderMark) != platform::TAppendOutcome::aoWritten) return;
  // A service that runs for months writes its log without end: the roll-over is also checked
  // while it runs, by counting what is written (the byte-order mark of an empty file included).
  CountWritten(text.size() + (before == 0 ? cByteOrderMark.size() : 0));
}

}  // namespace qelvar
