#include "spamd/SpamdOptions.h"

#include <cctype>

#include <fmt/printf.h>

#include "support/StringUtils.h"

namespace qelvar {
namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";

// A path is quoted for the text form when it holds a blank; one already quoted stays as it is.
std::string QuotedWhenBlank(const std::string& pValue) {
  return pValue.find(' ') != std::string::npos ? EnsureQuoted(pValue, '"') : pValue;
}

// A switch is present when a whole word of the text is one of its forms, or starts with one
// followed by "=" (case matters: -l and -L are different switches).
bool HasSwitch(std::string_view pText, std::initializer_list<std::string_view> pForms) {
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
  if (pDigits.empty()) return;
  std::int32_t value = 0;
  if (TryParseNumber(pDigits, value)) pTarget = value;
}

void SetText(std::string& pTarget, const std::string& pValue) {
  if (!pValue.empty()) pTarget = pValue;
}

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

std::string TSpamdOptions::ToString() const {
  std::string text;
  if (AllowTell) text += fmt::sprintf("%s ", "-l");
  if (!ConfigPath.empty()) text += fmt::sprintf("%s=%s ", "--configpath", QuotedWhenBlank(ConfigPath));
  if (!SiteConfigPath.empty()) text += fmt::sprintf("%s=%s ", "--siteconfigpath", QuotedWhenBlank(SiteConfigPath));
  if (AllowedIPs != kDefaultAddress) text += fmt::sprintf("%s %s ", "-A", AllowedIPs);
  if (!ListenIP.empty())
    for (const auto& item : SplitQuoted(ListenIP, ',', false, false, '"')) text += fmt::sprintf("%s %s ", "-i", item);
  if (ListenPort != 783) text += fmt::sprintf("%s %d ", "-p", ListenPort);
  if (MaxChildren != 5) text += fmt::sprintf("%s %d ", "-m", MaxChildren);
  if (MinChildren != 1) text += fmt::sprintf("%s=%d ", "--min-children", MinChildren);
  if (MaxSpare != 2) text += fmt::sprintf("%s=%d ", "--max-spare", MaxSpare);
  if (MinSpare != 1) text += fmt::sprintf("%s=%d ", "--min-spare", MinSpare);
  if (MaxConnPerChild != 200) text += fmt::sprintf("%s=%d ", "--max-conn-per-child", MaxConnPerChild);
  if (TimeoutChild != 300) text += fmt::sprintf("%s=%d ", "--timeout-child", TimeoutChild);
  if (TimeoutTcp != 30) text += fmt::sprintf("%s=%d ", "--timeout-tcp", TimeoutTcp);
  if (!SysLog.empty()) {
    bool enclosed = SysLog.size() >= 2 && SysLog.front() == '"' && SysLog.back() == '"';
    text += fmt::sprintf("%s=%s ", "--syslog", enclosed ? SysLog : QuotedWhenBlank(SysLog));
  }
  if (Debug) text += fmt::sprintf("%s ", "-D");
  if (Local) text += fmt::sprintf("%s ", "-L");
  return text;
}

std::vector<std::string> TSpamdOptions::ToArguments() const {
  std::vector<std::string> arguments;
  auto add = [&arguments](std::initializer_list<std::string> pParts) {
    arguments.insert(arguments.end(), pParts.begin(), pParts.end());
  };
  if (AllowTell) add({"-l"});
  if (!ConfigPath.empty()) add({"--configpath=" + StripQuotes(ConfigPath, '"')});
  if (!SiteConfigPath.empty()) add({"--siteconfigpath=" + StripQuotes(SiteConfigPath, '"')});
  if (AllowedIPs != kDefaultAddress) add({"-A", AllowedIPs});
  if (!ListenIP.empty())
    for (const auto& item : SplitQuoted(ListenIP, ',', false, false, '"')) add({"-i", item});
  if (ListenPort != 783) add({"-p", std::to_string(ListenPort)});
  if (MaxChildren != 5) add({"-m", std::to_string(MaxChildren)});
  if (MinChildren != 1) add({"--min-children=" + std::to_string(MinChildren)});
  if (MaxSpare != 2) add({"--max-spare=" + std::to_string(MaxSpare)});
  if (MinSpare != 1) add({"--min-spare=" + std::to_string(MinSpare)});
  if (MaxConnPerChild != 200) add({"--max-conn-per-child=" + std::to_string(MaxConnPerChild)});
  if (TimeoutChild != 300) add({"--timeout-child=" + std::to_string(TimeoutChild)});
  if (TimeoutTcp != 30) add({"--timeout-tcp=" + std::to_string(TimeoutTcp)});
  if (!SysLog.empty()) add({"--syslog=" + StripQuotes(SysLog, '"')});
  if (Debug) add({"-D"});
  if (Local) add({"-L"});
  return arguments;
}

void TSpamdOptions::ParseCommandLine(std::string_view pText) {
  if (HasSwitch(pText, {"-l", "--allow-tell"})) AllowTell = true;

  std::string configPath = Group(Pattern(kPathFormat, {"-C"}), pText, 3);
  if (configPath.empty()) configPath = Group(Pattern(kPathFormat, {"--configpath"}), pText, 3);
  SetText(ConfigPath, configPath);
  SetText(SiteConfigPath, Group(Pattern(kPathFormat, {"--siteconfigpath"}), pText, 3));
  SetText(AllowedIPs,
          Group(Pattern(R"((%s\s|%s=))", {"-A", "--allowed-ips"}) + R"(((\d|\.|[a-z]|:|%|,|/)*))", pText, 2));

  if (HasSwitch(pText, {"-i", "--listen-ip"})) ListenIP = "0.0.0.0";
  const std::string listenFormat = R"((%s\s|%s=)(%s))";
  std::string listen = Group(Pattern(listenFormat, {"-i", "--listen-ip", kDottedQuad}), pText, 2);
  if (listen.empty()) listen = Group(Pattern(listenFormat, {"-i", "--listen-ip", kHostName}), pText, 2);
  SetText(ListenIP, listen);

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

  if (HasSwitch(pText, {"-D", "--debug"})) Debug = true;
  if (HasSwitch(pText, {"-L", "--local"})) Local = true;
}

}  // namespace qelvar
