#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "messages/Exception.h"

namespace qelvar {

// An existing "path.config" could not be deleted when a new one was prepared.
class EInOutError : public EZelException {
 public:
  EInOutError(const std::string& pMessage, int pErrorCode) : EZelException(pMessage), fErrorCode(pErrorCode) {}
  int ErrorCode() const { return fErrorCode; }

 private:
  int fErrorCode;
};

// SpamAssassin's "path.config": KEY=VALUE lines naming the rules folder (DEF_RULES_DIR), the
// local configuration folder (LOCAL_RULES_DIR) and the state folder (LOCAL_STATE_DIR).
// Written UTF-8 without byte-order mark, lines ended by CR LF; read with a byte-order mark
// selecting UTF-8 or UTF-16, UTF-8 without one.
//
// An object is used by one thread at a time; the class functions are safe for concurrent use.
class TSpamAssassinPathConfig {
 public:
  TSpamAssassinPathConfig() = default;
  // Prepares a file for writing: deletes an existing file at pFilePath at once (EInOutError
  // when the system refuses) and builds the three lines.
  TSpamAssassinPathConfig(std::string pFilePath, std::string pDefRulesDir, std::string pLocalRulesDir,
                          std::string pLocalStateDir);

  // Reads the three folders from a file (a relative path is taken relative to the folder of the
  // running executable). Lines that do not fit are skipped; folders without a line keep their
  // values. Throws platform::EFileOperationError when the file cannot be read.
  void Load(const std::string& pFilePath);
  // Writes the prepared lines to the prepared path (atomically: temporary file, flush, rename).
  // Throws platform::EFileOperationError.
  void Save() const;

  const std::string& DefRulesDir() const { return fDefRulesDir; }
  void SetDefRulesDir(std::string pValue) { fDefRulesDir = std::move(pValue); }
  const std::string& LocalRulesDir() const { return fLocalRulesDir; }
  void SetLocalRulesDir(std::string pValue) { fLocalRulesDir = std::move(pValue); }
  const std::string& LocalStateDir() const { return fLocalStateDir; }
  void SetLocalStateDir(std::string pValue) { fLocalStateDir = std::move(pValue); }
  const std::vector<std::string>& Content() const { return fContent; }

  // The rules folder: from the shared instance, loading "path.config" beside the running
  // executable on demand; the application-data folder's "sa-rules" when that file cannot be read.
  static std::string GetSpamAssassinRulesDirPath();
  // The same for the local configuration folder ("sa-config").
  static std::string GetSpamAssassinConfigDirPath();
  // Empties the shared instance (tests; a fresh start of the lookup).
  static void ResetShared();

 private:
  static bool LoadPathConfigOnDemand();

  std::string fFilePath;
  std::string fDefRulesDir;
  std::string fLocalRulesDir;
  std::string fLocalStateDir;
  std::vector<std::string> fContent;
};

// The service's application-data folder: the machine-wide folder ($QELVAR_COMMON_APPDATA, else
// "/var/lib") joined with "ZEL Software" and "Qelvar", ending in "/"; missing folders are
// created. Worked out on the first call and kept for the rest of the run. Safe for concurrent use.
std::string GetAppDataPath();

// Process-wide switches for programs that only look at the settings (the configuration check):
// with false, GetAppDataPath creates no folder. ResetAppDataPath forgets the kept folder (tests).
void SetCreateMissingAppDataFolders(bool pCreate);
void ResetAppDataPath();

}  // namespace qelvar
