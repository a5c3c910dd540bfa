#include "messages/FileMessageHandler.h"
#include "support/PathUtils.h"

#include <filesystem>

#include "messages/BackupFiles.h"
#include "messages/TextEncoding.h"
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
  fFileClosed = true;
  if (fMaxBakFileCount > 0) RotateBackupFiles(fFilePath, fMaxBakFileCount);
  std::error_code error;
  std::filesystem::remove(ToPath(fFilePath), error);
}

std::string TFileMessageHandler::StartFile() {
  std::error_code error;
  const bool exists = std::filesystem::exists(ToPath(fFilePath), error);
  const bool headerDue = fPrintHeader && (!exists || fAppend == fmhmOverwrite);
  // A file that cannot be deleted stays and is continued.
  if (exists && fAppend == fmhmOverwrite) platform::ForceDeleteFile(fFilePath);
  fFileClosed = false;
  return headerDue ? ToValidUtf8(GetMessageFormat()) + "\r\n" : std::string();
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
  platform::AppendToFile(fFilePath, text, cByteOrderMark);
}

}  // namespace qelvar
