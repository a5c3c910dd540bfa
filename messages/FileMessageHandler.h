#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "messages/MessageHandler.h"

namespace qelvar {

// What to do with an existing file when a handler starts writing to it.
enum TFileMessageHandlerModes : int {
  fmhmAppend = 0,     // continue it
  fmhmOverwrite = 1,  // delete it first
};

class IFileMessageHandler : public virtual IStringMessageHandler {
 public:
  virtual TFileMessageHandlerModes GetAppend() const = 0;
  virtual std::string GetFilePath() const = 0;
  virtual std::int32_t GetMaxBakFileCount() const = 0;
  virtual std::int32_t GetMaxFileSize() const = 0;
  virtual bool GetPrintHeader() const = 0;
  virtual void SetAppend(TFileMessageHandlerModes pAppend) = 0;
  virtual void SetFilePath(const std::string& pFilePath) = 0;
  virtual void SetMaxBakFileCount(std::int32_t pMaxBakFileCount) = 0;
  virtual void SetMaxFileSize(std::int32_t pMaxSizeInMB) = 0;
  virtual void SetPrintHeader(bool pPrintHeader) = 0;
};

// Writes each message that passes its level as one line ("\r\n"-terminated) to one log file
// (for example "Service.log"). The file is UTF-8; a file the handler creates or finds empty
// starts with the byte order mark. Nothing is kept open: every line is one open-write-close,
// so the line is on disk when Write returns and other programs may read or move the file
// between lines.
//
// The first line after construction or after a path change "starts" the file: an existing file
// is deleted first in fmhmOverwrite mode, and the template itself is written as a header line
// when PrintHeader is on and the file is new (or was just deleted).
//
// A file of MaxFileSize megabytes or more is rolled over when a path is set (SetFilePath, the
// constructor's default path included) and as soon as a line written makes it reach that size:
// its backups rotate (BackupFiles.h) and the file is deleted, so that the next line starts a new
// one. While writing, the handler counts the bytes it has written since the file was started and
// asks the file system for the real size only when the count reaches the limit.
//
// Failures: a folder that cannot be created or a file that cannot be opened loses the line
// silently; a write that fails once the file is open (a full disk) raises std::system_error,
// which the message manager reports to the system log instead of passing it to the writer.
// Control characters of a message are written escaped (EscapeControlCharacters), line breaks
// and tabs excepted. Safe for concurrent use by multiple threads: one lock serialises
// this handler's writes and settings.
class TFileMessageHandler : public TAbstractStringMessageHandler, public IFileMessageHandler {
 public:
  // Before the service assigns its own path, lines go to "ZELSoftware.log" in the machine's
  // public folder for temporary files that survive a restart.
  static constexpr const char* cDefaultFilePath = "/var/tmp/ZELSoftware.log";

  TFileMessageHandler();
  ~TFileMessageHandler() override;

  TFileMessageHandlerModes GetAppend() const override;
  std::string GetFilePath() const override;
  std::int32_t GetMaxBakFileCount() const override;
  std::int32_t GetMaxFileSize() const override;
  bool GetPrintHeader() const override;
  void SetAppend(TFileMessageHandlerModes pAppend) override;
  // Takes the absolute form of the path (relative to the current folder). Setting the path it
  // already has does nothing; another path makes the next message start that file, after the
  // roll-over check.
  void SetFilePath(const std::string& pFilePath) override;
  // A negative count stores 0: a roll-over then only deletes the file.
  void SetMaxBakFileCount(std::int32_t pMaxBakFileCount) override;
  // In megabytes of 1 048 576 bytes; 0 or less stores 1.
  void SetMaxFileSize(std::int32_t pMaxSizeInMB) override;
  void SetPrintHeader(bool pPrintHeader) override;

 protected:
  void DoWrite(const std::string& pMessage, const std::string& pExceptionText, TMessageLevel pMessageLevel,
               const std::string& pCategory) override;

 private:
  // All run with fFileLock held.
  std::string StartFile();
  void RollOverCheck();
  void RollOver();
  // Adds what a write put into the file and rolls the file over when it has reached the limit.
  void CountWritten(std::size_t pBytes);

  mutable std::mutex fFileLock;
  TFileMessageHandlerModes fAppend = fmhmOverwrite;
  bool fFileClosed = true;
  std::string fFilePath;
  std::int32_t fMaxBakFileCount = 0;
  std::int32_t fMaxFileSize = 50;
  bool fPrintHeader = true;
  // The file's size as far as this handler knows: read when the file is started or checked,
  // then counted up by each write.
  std::int64_t fCountedSize = 0;
};

}  // namespace qelvar
