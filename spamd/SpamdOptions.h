#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options/GlobalOptions.h"

namespace qelvar {

inline constexpr std::string_view kSpamdConfigFileName = "SpamD.config";

// The options the daemon is started with, kept in "SpamD.config" (one element per value,
// named as the member). Renders itself as the daemon's argument text (ToString) and as the
// same arguments one by one (ToArguments), and reads options back from a free-form command
// line (ParseCommandLine). Applies no rules of its own to the values; the service forces
// what it needs. Used by one thread at a time.
class TSpamdOptions : public TZelGlobalOptions {
 public:
  explicit TSpamdOptions(const TOptionsCreateParams& pParams);

  std::string_view ClassName() const override { return "TSpamdOptions"; }
  const TPropertyTable& PersistedProperties() const override;
  // The framework's defaults, then those of the daemon's options.
  void SetDefaultValues() override;

  // The argument text, each option followed by one blank; only options away from their
  // defaults appear, except the listen address, which is always written. Changes nothing.
  std::string ToString() const;
  // The same options as separate arguments, each value exactly one argument: a value can
  // never turn into a further option of the daemon, whatever blanks or quotes it holds.
  // Enclosing quotes of a path are the text form's grouping and are not part of the path.
  std::vector<std::string> ToArguments() const;
  // Sets every option the text names and leaves all others as they are: a switch can only
  // be turned on, a value only replaced by a non-empty one. Options not known are ignored.
  void ParseCommandLine(std::string_view pCommandLineOptions);

  bool AllowTell = false;
  std::string ConfigPath;
  std::string SiteConfigPath;
  std::string AllowedIPs = "127.0.0.1";
  std::string ListenIP = "127.0.0.1";
  std::int32_t ListenPort = 783;
  std::int32_t MaxChildren = 5;
  std::int32_t MinChildren = 1;
  std::int32_t MaxSpare = 2;
  std::int32_t MinSpare = 1;
  std::int32_t MaxConnPerChild = 200;
  std::int32_t TimeoutChild = 300;
  std::int32_t TimeoutTcp = 30;
  std::string SysLog;
  bool Debug = false;
  bool Local = false;

  // Folders the daemon is given in place of an empty ConfigPath or SiteConfigPath (the
  // service's rules folders); part of the argument text and vector, never of the file.
  std::string DefaultConfigPath;
  std::string DefaultSiteConfigPath;
  // The service found no internet connection: the daemon runs with local tests only ("-L")
  // whatever Local says. The service's decision, never the administrator's: not in the file.
  bool LocalTestsOnly = false;
  // The account the daemon's workers run under ("--username"), chosen by the service when it
  // starts the daemon with root's rights; empty: the daemon's own choice. Not in the file.
  std::string WorkerAccount;
};

}  // namespace qelvar
