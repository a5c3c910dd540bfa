#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "options/QelvarOptions.h"

namespace qelvar {

// The daemon's options as far as the legacy import touches them. The daemon's options class
// lives above the settings library; TLegacyDaemonOptionsOf adapts it (or a test's stand-in).
class ILegacyDaemonOptions {
 public:
  virtual ~ILegacyDaemonOptions() = default;
  // Sets the options the old command line names.
  virtual void ParseCommandLine(std::string_view pCommandLine) = 0;
  // The daemon's log file setting.
  virtual std::string& SysLog() = 0;
  virtual bool WriteOptionsIfIntended() = 0;
};

template <class TDaemonOptions>
class TLegacyDaemonOptionsOf final : public ILegacyDaemonOptions {
 public:
  explicit TLegacyDaemonOptionsOf(TDaemonOptions& pOptions) : fOptions(pOptions) {}
  void ParseCommandLine(std::string_view pCommandLine) override { fOptions.ParseCommandLine(pCommandLine); }
  std::string& SysLog() override { return fOptions.SysLog; }
  bool WriteOptionsIfIntended() override { return fOptions.WriteOptionsIfIntended(); }

 private:
  TDaemonOptions& fOptions;
};

// Settings that older versions kept in the registry, under one of two keys of the local
// machine. While a key exists, each value is moved into the settings files once: taken over
// and deleted, or deleted unread when it has no new home; a key left empty is removed. A value
// whose text cannot be converted stays, so that the import reports it again at the next start.
// Used by the service's start, on its thread; registry errors other than missing values (a
// value that is not text) propagate.
class TLegacyRegistryImport {
 public:
  TLegacyRegistryImport() = delete;

  static constexpr const char* cKey = "SOFTWARE\\ZEL Software\\qelvar\\";
  static constexpr const char* cWow64Key = "SOFTWARE\\Wow6432Node\\ZEL Software\\qelvar\\";
  // The daemon's old command line is kept in this file of the application-data folder.
  static constexpr const char* cBackupFileName = "SpamdParameters.backup";

  // Whether either old key exists.
  static bool LegacyKeysExist();
  // The value's text from the first key; when that is empty, from the second; empty when neither
  // holds it.
  static std::string ReadLegacyValue(const std::string& pName);
  // Deletes the value from both keys.
  static void DeleteLegacyValue(const std::string& pName);
  // The converted value when the text was taken over (and deleted); nullopt when the value is
  // empty or missing, or its text cannot be converted (reported as an error message, the value
  // stays).
  static std::optional<bool> ImportLegacyBoolean(const std::string& pName);
  static std::optional<std::int32_t> ImportLegacyInteger(const std::string& pName);
  static std::optional<std::string> ImportLegacyString(const std::string& pName);
};

// Moves every old value into pOptions and pDaemonOptions, saves both (inside the service
// executable only), keeps an imported daemon command line in "SpamdParameters.backup" and
// removes the old keys once they are empty.
void ImportLegacyRegistrySettings(TQelvarOptions& pOptions, ILegacyDaemonOptions& pDaemonOptions);

}  // namespace qelvar
