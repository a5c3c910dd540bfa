/*
 * Turns the daemon's settings into a persisted property table with defaults, an argument text or
 * vector, and back from a free-form command line. DaemonOptions builds one list of options, and
 * both ToString and ToArguments walk it, so the two forms always name the same options. That list
 * holds only values away from their literal defaults, each listen address, and the service's own
 * choices. ParseCommandLine matches each option with a regular expression built by Pattern from a
 * format and the option's forms. It takes a capture group, and a value is only replaced when that
 * group is non-empty.
 */
#include "spamd/SpamdOptions.h"

#include <cctype>

#include "support/StringUtils.h"

namespace qelvar {
namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";

// A path is quoted for the text form when it holds a blank; one already quoted stays as it is.
std::string QuotedWhenBlank(const std::string& pValue) {
  // Example: C:\Program Files\rules becomes "C:\Program Files\rules"; a value without a blank, or
  // one already quoted, comes back unchanged.
  return pValue.find(' ') != std::string::npos ? EnsureQuoted(pValue, '"') : pValue;
}

// A switch is present when a whole word of the text is one of its forms, or starts with one
// followed by "=" (case matters: -l and -L are different switches).
bool HasSwitch(std::string_view pText, std::initializer_list<std::string_view> pForms) {
  // Words are runs of non-blanks. For the form "-l", the word "-l" or "-l=1" counts, but "-lx" or
  // "x-l" does not.
  std::size_t position = 0;
  while (position < pText.size()) {
    while (position < pText.size() && std::isspace(static_cast<unsigned char>(pText[position]))) ++position;
    std::size_t end = position;
    while (end < pText.size() && !std::isspace(static_cast<unsigned char>(pText[end]))) ++end;
    std::string_view word = pText.substr(position, end - position);
    for (std::string_view form : pForms) {
      if (word == form) return true;
      if (word.size() > form.size() && word.substr(0, form.size()) == form && word[form.size()] == '=') return true;
    }
    position = end;
  }
  return false;
}

// The format with every "%s" replaced by the option's forms in turn.
std::string Pattern(std::string_view pFormat, std::initializer_list<std::string_view> pForms) {
  std::string result;
  auto form = pForms.begin();
  for (std::size_t i = 0; i < pFormat.size(); ++i) {
    // Each "%s" takes the next form. Once the forms run out, any further "%s" stays literal, and
    // surplus forms are ignored. Example: "(%s\s|%s=)" with {"-A", "--allowed-ips"} gives
    // "(-A\s|--allowed-ips=)".
    if (pFormat[i] == '%' && i + 1 < pFormat.size() && pFormat[i + 1] == 's' && form != pForms.end()) {
      result += *form++;
      ++i;
    } else {
      result += pFormat[i];
    }
  }
  return result;
}

// The options' forms go into the patterns as they stand; none holds a character that is
// special to the pattern language except "-", which is literal outside a class.
std::string Group(std::string_view pPattern, std::string_view pText, int pGroup) {
  return RegexGroup(pPattern, pText, pGroup);
}

void SetNumber(std::int32_t& pTarget, const std::string& pDigits) {
  // An empty capture or digits TryParseNumber refuses leave the option as it was. The patterns
  // allow at most five digits, so 99999 fits.
  if (pDigits.empty()) return;
  std::int32_t value = 0;
  if (TryParseNumber(pDigits, value)) pTarget = value;
}

void SetText(std::string& pTarget, const std::string& pValue) {
  if (!pValue.empty()) pTarget = pValue;
}

// Group 1 is the form plus its separator ("=" or one non-word character such as a blank), and
// group 3 is the value. A quoted value keeps its quotes, so "-C \"C:\My Rules\"" yields the quoted
// text, which ToArguments later strips.
constexpr std::string_view kPathFormat = R"((%s(=|\W))(("[^"]+")|(\S+)))";
constexpr std::string_view kDottedQuad =
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))";
// Letters, digits, underscores, hyphens and dots, at least three, not starting or ending with
// a hyphen or dot. The hyphen is escaped: PCRE2 refuses "\w-" in a class as a broken range,
// where older engines took it for a literal hyphen.
constexpr std::string_view kHostName = R"(([\w][\w\-\.]+[\w]))";

}  // namespace

TSpamdOptions::TSpamdOptions(const TOptionsCreateParams& pParams) : TZelGlobalOptions(pParams) {}

const TPropertyTable& TSpamdOptions::PersistedProperties() const {
  using T = TSpamdOptions;
  // Built once on first call. Each default here must match SetDefaultValues, the member
  // initialisers and the literal comparisons in DaemonOptions, or an option at its default would
  // still be written out.
  static const TPropertyTable table = TPropertyTable::Extend(
      TZelGlobalOptions::BaseProperties(),
      {
          Persisted("AllowTell", &T::AllowTell, false),
          Persisted("ConfigPath", &T::ConfigPath, std::string()),
          Persisted("SiteConfigPath", &T::SiteConfigPath, std::string()),
          Persisted("AllowedIPs", &T::AllowedIPs, std::string(kDefaultAddress)),
          Persisted("ListenIP", &T::ListenIP, std::string(kDefaultAddress)),
          Persisted("ListenPort", &T::ListenPort, 783),
          Persisted("MaxChildren", &T::MaxChildren, 5),
          Persisted("MinChildren", &T::MinChildren, 1),
          Persisted("MaxSpare", &T::MaxSpare, 2),
          Persisted("MinSpare", &T::MinSpare, 1),
          Persisted("MaxConnPerChild", &T::MaxConnPerChild, 200),
          Persisted("TimeoutChild", &T::TimeoutChild, 300),
          Persisted("TimeoutTcp", &T::TimeoutTcp, 30),
          Persisted("SysLog", &T::SysLog, std::string()),
          Persisted("Debug", &T::Debug, false),
          Persisted("Local", &T::Local, false),
      });
  return table;
}

void TSpamdOptions::SetDefaultValues() {
  // The framework's defaults first, so the daemon's own values are set last.
  TZelGlobalOptions::SetDefaultValues();
  AllowTell = false;
  ConfigPath.clear();
  SiteConfigPath.clear();
  AllowedIPs = kDefaultAddress;
  ListenIP = kDefaultAddress;
  ListenPort = 783;
  MaxChildren = 5;
  MinChildren = 1;
  MaxSpare = 2;
  MinSpare = 1;
  MaxConnPerChild = 200;
  TimeoutChild = 300;
  TimeoutTcp = 30;
  SysLog.clear();
  Debug = false;
  Local = false;
}

namespace {

// One option as the daemon is given it: "name", "name value" or "name=value". A path may be
// written enclosed in double quotes in the settings; the text quotes it when it holds a blank,
// the argument vector carries it without quotes.
struct TDaemonOption {
  enum TForm { foSwitch, foSeparate, foJoined } form;
  std::string name;
  std::string value;
  bool isPath = false;
};

std::vector<TDaemonOption> DaemonOptions(const TSpamdOptions& pOptions) {
  using O = TDaemonOption;
  std::vector<O> options;
  // isPath stays false, so numbers are never quoted or stripped.
  auto number = [&options](const char* pName, int pValue, O::TForm pForm) {
    options.push_back({pForm, pName, std::to_string(pValue)});
  };
  if (pOptions.AllowTell) options.push_back({O::foSwitch, "-l", ""});
  // An empty setting falls back on the service's folder. The folder is named only when the setting
  // itself is empty.
  const std::string& configPath = pOptions.ConfigPath.empty() ? pOptions.DefaultConfigPath : pOptions.ConfigPath;
  if (!configPath.empty()) options.push_back({O::foJoined, "--configpath", configPath, true});
  const std::string& siteConfigPath =
      pOptions.SiteConfigPath.empty() ? pOptions.DefaultSiteConfigPath : pOptions.SiteConfigPath;
  if (!siteConfigPath.empty()) options.push_back({O::foJoined, "--siteconfigpath", siteConfigPath, true});
  if (pOptions.AllowedIPs != kDefaultAddress) options.push_back({O::foSeparate, "-A", pOptions.AllowedIPs});
  if (!pOptions.ListenIP.empty())
    for (const auto& item : SplitQuoted(pOptions.ListenIP, ',', false, false, '"'))
      options.push_back({O::foSeparate, "-i", item});
  if (pOptions.ListenPort != 783) number("-p", pOptions.ListenPort, O::foSeparate);
  if (pOptions.MaxChildren != 5) number("-m", pOptions.MaxChildren, O::foSeparate);
  if (pOptions.MinChildren != 1) number("--min-children", pOptions.MinChildren, O::foJoined);
  if (pOptions.MaxSpare != 2) number("--max-spare", pOptions.MaxSpare, O::foJoined);
  if (pOptions.MinSpare != 1) number("--min-spare", pOptions.MinSpare, O::foJoined);
  if (pOptions.MaxConnPerChild != 200) number("--max-conn-per-child", pOptions.MaxConnPerChild, O::foJoined);
  if (pOptions.TimeoutChild != 300) number("--timeout-child", pOptions.TimeoutChild, O::foJoined);
  if (pOptions.TimeoutTcp != 30) number("--timeout-tcp", pOptions.TimeoutTcp, O::foJoined);
  if (!pOptions.SysLog.empty()) options.push_back({O::foJoined, "--syslog", pOptions.SysLog, true});
  if (pOptions.Debug) options.push_back({O::foSwitch, "-D", ""});
  // The service's LocalTestsOnly forces "-L" even when Local is false.
  if (pOptions.Local || pOptions.LocalTestsOnly) options.push_back({O::foSwitch, "-L", ""});
  // Not flagged as a path, so the account name is neither quoted in the text nor stripped in the
  // vector.
  if (!pOptions.WorkerAccount.empty()) options.push_back({O::foJoined, "--username", pOptions.WorkerAccount});
  return options;
}

}  // namespace

std::string TSpamdOptions::ToString() const {
  std::string text;
  for (const auto& option : DaemonOptions(*this)) {
    // Example: ConfigPath C:\My Rules gives "--configpath="C:\My Rules" " in the text.
    const std::string value = option.isPath ? QuotedWhenBlank(option.value) : option.value;
    switch (option.form) {
      case TDaemonOption::foSwitch: text += option.name + " "; break;
      case TDaemonOption::foSeparate: text += option.name + " " + value + " "; break;
      case TDaemonOption::foJoined: text += option.name + "=" + value + " "; break;
    }
  }
  return text;
}

std::vector<std::string> TSpamdOptions::ToArguments() const {
  std::vector<std::string> arguments;
  for (const auto& option : DaemonOptions(*this)) {
    // Here the same path gives the single argument --configpath=C:\My Rules. A separate option
    // such as the port gives two arguments, "-p" and "784".
    const std::string value = option.isPath ? StripQuotes(option.value, '"') : option.value;
    switch (option.form) {
      case TDaemonOption::foSwitch: arguments.push_back(option.name); break;
      case TDaemonOption::foSeparate: arguments.insert(arguments.end(), {option.name, value}); break;
      case TDaemonOption::foJoined: arguments.push_back(option.name + "=" + value); break;
    }
  }
  return arguments;
}

void TSpamdOptions::ParseCommandLine(std::string_view pText) {
  // Switches can only be set here, so a text without "-l" leaves an AllowTell already true.
  if (HasSwitch(pText, {"-l", "--allow-tell"})) AllowTell = true;

  // The short form wins when both forms are present; the long form is only tried when "-C" yields
  // nothing.
  std::string configPath = Group(Pattern(kPathFormat, {"-C"}), pText, 3);
  if (configPath.empty()) configPath = Group(Pattern(kPathFormat, {"--configpath"}), pText, 3);
  SetText(ConfigPath, configPath);
  SetText(SiteConfigPath, Group(Pattern(kPathFormat, {"--siteconfigpath"}), pText, 3));
  SetText(AllowedIPs,
          Group(Pattern(R"((%s\s|%s=))", {"-A", "--allowed-ips"}) + R"(((\d|\.|[a-z]|:|%|,|/)*))", pText, 2));

  // A bare "-i" means the wildcard. A following value replaces it, tried first as a dotted quad
  // (each part 0 to 255) and then as a host name of at least three characters.
  if (HasSwitch(pText, {"-i", "--listen-ip"})) ListenIP = "0.0.0.0";
  const std::string listenFormat = R"((%s\s|%s=)(%s))";
  std::string listen = Group(Pattern(listenFormat, {"-i", "--listen-ip", kDottedQuad}), pText, 2);
  if (listen.empty()) listen = Group(Pattern(listenFormat, {"-i", "--listen-ip", kHostName}), pText, 2);
  SetText(ListenIP, listen);

  // These options take either "-p 784" or "--port=784". The long-only options below need "=", so
  // "--min-children 3" with a blank leaves MinChildren as it was.
  const std::string shortFormat = R"((%s\s|%s=)(\d{1,5}))";
  SetNumber(ListenPort, Group(Pattern(shortFormat, {"-p", "--port"}), pText, 2));
  SetNumber(MaxChildren, Group(Pattern(shortFormat, {"-m", "--max-children"}), pText, 2));
  const std::string longFormat = R"((%s=)(\d{1,5}))";
  SetNumber(MinChildren, Group(Pattern(longFormat, {"--min-children"}), pText, 2));
  SetNumber(MaxSpare, Group(Pattern(longFormat, {"--max-spare"}), pText, 2));
  SetNumber(MinSpare, Group(Pattern(longFormat, {"--min-spare"}), pText, 2));
  SetNumber(MaxConnPerChild, Group(Pattern(longFormat, {"--max-conn-per-child"}), pText, 2));
  SetNumber(TimeoutChild, Group(Pattern(longFormat, {"--timeout-child"}), pText, 2));
  SetNumber(TimeoutTcp, Group(Pattern(longFormat, {"--timeout-tcp"}), pText, 2));
  SetText(SysLog, Group(Pattern(kPathFormat, {"--syslog"}), pText, 3));

  // As with "-l", these only turn switches on; "-L" is case-sensitive and differs from "-l".
  if (HasSwitch(pText, {"-D", "--debug"})) Debug = true;
  if (HasSwitch(pText, {"-L", "--local"})) Local = true;
}

}  // namespace qelvar
