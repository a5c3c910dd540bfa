#include "service/BayesStore.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "options/BayesStoreSettings.h"
#include "options/OptionsReaderWriter.h"
#include "options/PathConfig.h"
#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"
#include "platform/ThisProcess.h"
#include "platform/TcpClient.h"
#include "service/MachineProbes.h"
#include "service/Messages.h"
#include "service/WorkingEnvironment.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
namespace fs = std::filesystem;
using namespace service;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kStoreModuleKey = "bayes_store_module ";
constexpr std::string_view kDsnKey = "bayes_sql_dsn ";
// How long the PING of the store may take, each step (connect, answer).
constexpr platform::TTimeout kStorePingTimeout{2000};
constexpr std::size_t kMaxStoreAnswer = 4096;

bool IsOwnLine(std::string_view pLine) {
  return pLine.ends_with(kOwnBayesStoreLineMarker) && (pLine.starts_with(kStoreModuleKey) || pLine.starts_with(kDsnKey));
}

// One RESP command as an array of bulk strings: any byte of a password goes through as it is.
std::string RespCommand(std::initializer_list<std::string_view> pParts) {
  std::string command = "*" + std::to_string(pParts.size()) + "\r\n";
  for (const std::string_view part : pParts)
    command.append("$").append(std::to_string(part.size())).append("\r\n").append(part).append("\r\n");
  return command;
}

}  // namespace

std::string WithBayesStoreLines(std::string_view pText, const std::vector<std::string>& pWanted) {
  const bool withMark = pText.starts_with(kByteOrderMark);
  const std::string_view body = withMark ? pText.substr(kByteOrderMark.size()) : pText;
  const auto newline = body.find('\n');
  const std::string_view lineBreak =
      newline != std::string_view::npos && newline > 0 && body[newline - 1] == '\r' ? "\r\n" : "\n";

  // Every other line stays as it is, the last one without a line break included; the
  // service's own lines keep their place, and new ones go to the end.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < body.size();) {
    const auto end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start));
    start = end == std::string_view::npos ? body.size() : end + 1;
  }
  std::string result = withMark ? std::string(kByteOrderMark) : std::string();
  std::size_t next = 0;
  for (const std::string_view line : lines) {
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (!IsOwnLine(content)) {
      result.append(line);
      continue;
    }
    if (next < pWanted.size()) result.append(pWanted[next++]).append(line.substr(content.size()));
  }
  if (next < pWanted.size() && !result.empty() && result != kByteOrderMark && result.back() != '\n')
    result.append(lineBreak);
  for (; next < pWanted.size(); ++next) result.append(pWanted[next]).append(lineBreak);
  return result;
}

std::vector<std::string> BayesStoreLines(const TQelvarOptions& pOptions) {
  if (!UsesSharedBayesStore(pOptions) || !BayesStoreSettingsProblem(pOptions).empty()) return {};
  const std::string marker = "  " + std::string(kOwnBayesStoreLineMarker);
  return {std::string(kStoreModuleKey) + "Mail::SpamAssassin::BayesStore::Redis" + marker,
          std::string(kDsnKey) + BayesSqlDsn(pOptions) + marker};
}

std::string PingRedis(const TRedisServer& pServer, const std::string& pPassword) {
  try {
    platform::TTcpConnection connection = pServer.SocketPath.empty()
                                              ? platform::TTcpConnection::Connect(pServer.Host, pServer.Port, kStorePingTimeout)
                                              : platform::TTcpConnection::ConnectLocal(pServer.SocketPath, kStorePingTimeout);
    const int answers = pPassword.empty() ? 1 : 2;
    connection.SendAll((pPassword.empty() ? std::string() : RespCommand({"AUTH", pPassword})) + RespCommand({"PING"}),
                       kStorePingTimeout);
    std::string received;
    while (std::count(received.begin(), received.end(), '\n') < answers) {
      const std::string more = connection.ReadSome(kStorePingTimeout, kMaxStoreAnswer);
      if (more.empty()) return Tr("the server closed the connection");
      received += more;
      if (received.size() > kMaxStoreAnswer) return Tr("the server's answer is too long");
    }
    const TStringList lines = SplitLines(received);
    if (answers == 2 && !lines[0].starts_with("+OK")) return Tr("the server refused the password");
    const std::string& ping = lines[static_cast<std::size_t>(answers - 1)];
    if (ping.starts_with("+PONG")) return {};
    if (ping.starts_with("-NOAUTH")) return Tr("the server asks for a password");
    return FormatMessage(Tr("the server answered \"%s\" to a PING"), TParams{ping.substr(0, 80)});
  } catch (const platform::ETcpError& error) {
    return error.what();
  }
}

namespace {

// The line break a text uses, for writing it back the way it was.
std::string_view LineBreakOf(std::string_view pText) {
  const auto newline = pText.find('\n');
  if (newline != std::string_view::npos && newline > 0 && pText[newline - 1] == '\r') return "\r\n";
  return "\n";
}

// The "bayes_path" line of SetBayesPath: empty when it is in place (written now or before),
// else why "local.cf" could not be written. Raises when the file cannot be read.
std::string WriteBayesPathLine(const std::string& pBayesFolder) {
  const std::string file = TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "local.cf");
  const std::string text = platform::ReadRegularFile(file, kMaxSettingsFileBytes);
  const std::string wanted = "bayes_path " + TPath::Combine(pBayesFolder, "bayes");

  const bool withMark = text.starts_with(kByteOrderMark);
  TStringList lines = SplitLines(withMark ? std::string_view(text).substr(kByteOrderMark.size()) : std::string_view(text));
  if (text.find("bayes_path") != std::string::npos) {
    const std::string placeholder = FormatMessage("#\t%s %s", TParams{"bayes_path", "<path>"});
    for (std::string& line : lines) {
      if (line == placeholder) {
        line = wanted;
        break;
      }
    }
  } else {
    lines.push_back(wanted);
  }

  const std::string_view lineBreak = LineBreakOf(text);
  std::string result = withMark ? std::string(kByteOrderMark) : std::string();
  for (const std::string& line : lines) result.append(line).append(lineBreak);
  // Written only when it changes.
  if (result == text) return {};
  try {
    platform::WriteFileAtomically(file, result);
  } catch (const platform::EFileOperationError& error) {
    return error.Reason();
  }
  return {};
}

}  // namespace

void TBayesStore::SetBayesPath(const TQelvarOptions& pOptions) {
  const std::string file = TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "local.cf");
  // A failed write does not keep the daemon from running (a full disk must not), but without the
  // line the daemon learns where SpamAssassin learns by default: the administrator hears that,
  // and the daemon starts that follow try again.
  const std::string reason = WriteBayesPathLine(BayesFolder(pOptions));
  fPathPending = !reason.empty();
  if (fPathPending) {
    const std::string account = DaemonWorkerAccount();
    const std::string store = TPath::Combine(BayesFolder(pOptions), "bayes");
    TCommonMessageManager::WriteError(
        Format("\"%s\" could not be written: %s", TParams{file, reason}) + kLineBreak +
        (account.empty()
             ? Format("Until it can be, the SpamAssassin daemon learns into the default Bayes store of the service's "
                      "account (in its home folder) instead of \"%s\"; the service writes the file at the next "
                      "daemon start that can.",
                      TParams{store})
             : Format("Until it can be, the SpamAssassin daemon learns into the default Bayes store of the account "
                      "\"%s\" that its workers run as (in its home folder) instead of \"%s\"; the service writes "
                      "the file at the next daemon start that can.",
                      TParams{account, store})));
  }

  // The daemon reads it as its workers' account, and it may hold passwords.
  if (FileExists(file)) ShareWithDaemonWorkers(file);

  // The daemon's workers write the Bayes database; they run without the service's rights, under
  // an account no other program uses, so that nothing else can read or change it.
  const std::string bayes = BayesFolder(pOptions);
  std::error_code folderError;
  if (!DirectoryExists(bayes)) fs::create_directories(bayes, folderError);
  if (folderError) {
    ReportUnwritten(bayes, folderError.message());
    return;
  }
  const std::string account = DaemonWorkerAccount();
  if (account.empty()) return;
  if (account != kDaemonWorkerAccount)
    TCommonMessageManager::WriteWarning(FormatMessage(
        Tr("There is no account \"%s\" (SpamAssassin's package makes it): the daemon's workers run as \"%s\", "
           "which other programs may share."),
        TParams{std::string(kDaemonWorkerAccount), account}));
  if (const int error = platform::GiveFolderToAccount(bayes, account); error != 0)
    TCommonMessageManager::WriteWarning(FormatMessage(
        Tr("The Bayes folder \"%s\" could not be opened to the daemon's workers: %s"),
        TParams{bayes, std::error_code(error, platform::SystemErrorCategory()).message()}));
}

void TBayesStore::ApplyBeforeDaemonStart(const TQelvarOptions& pOptions) {
  if (fPathPending) {
    // The service's start could not write the Bayes path: each daemon start tries again, and
    // only its success is told (the failure has been).
    std::string reason;
    try {
      reason = WriteBayesPathLine(BayesFolder(pOptions));
    } catch (const platform::EFileOperationError& error) {
      reason = error.Reason();
    }
    if (reason.empty()) {
      fPathPending = false;
      ShareWithDaemonWorkers(TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "local.cf"));
      TCommonMessageManager::WriteInformation(
          Format("\"local.cf\" has been written: the SpamAssassin daemon learns into \"%s\" from now on.",
                 TParams{TPath::Combine(BayesFolder(pOptions), "bayes")}));
    } else {
      Debug("\"local.cf\" still cannot be written: %s", TParams{reason});
    }
  }
  const TQelvarOptions& options = pOptions;
  const std::string problem = BayesStoreSettingsProblem(options);
  if (problem != fProblem && !problem.empty())
    TCommonMessageManager::WriteError(
        problem + kLineBreak + Tr("The SpamAssassin daemon keeps its Bayes data in local files until the setting is corrected."));
  fProblem = problem;

  const std::vector<std::string> wanted = BayesStoreLines(options);
  const std::string file = TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "local.cf");
  try {
    // Without a shared store there is nothing to do unless the service's lines are there to
    // take out: a "local.cf" that went away is no concern of this step then.
    if (wanted.empty() && !FileExists(file)) return;
    const std::string text = platform::ReadRegularFile(file, kMaxSettingsFileBytes);
    const std::string result = WithBayesStoreLines(text, wanted);
    // The password is in the lines: the new content is never open to more than the service.
    if (result != text) platform::WriteFileAtomically(file, result, wanted.empty() ? std::nullopt : std::optional<std::uint32_t>(0600));
    // A new file is a new inode: it gets the owner and mode the daemon's workers need.
    if (result != text) ShareWithDaemonWorkers(file);
  } catch (const platform::EFileOperationError& error) {
    TCommonMessageManager::WriteError(Format("\"%s\" could not be written: %s", TParams{file, error.Reason()}));
  }
  if (wanted.empty()) {
    fUnreachable = false;
    fReachable.reset();
    return;
  }

  const std::string failure = fProbes.PingBayesStore(*ParseRedisServer(options.BayesRedisServer), options.BayesRedisPassword);
  if (!failure.empty() && !fUnreachable)
    TCommonMessageManager::WriteWarning(
        Format("The Redis server \"%s\" of the shared Bayes store does not answer: %s.", TParams{options.BayesRedisServer, failure}) +
        kLineBreak +
        Tr("The SpamAssassin daemon runs without it: until the server answers, the Bayes rules do not fire and nothing is learned."));
  else if (failure.empty() && fUnreachable)
    TCommonMessageManager::WriteInformation(
        Format("The Redis server \"%s\" of the shared Bayes store answers again.", TParams{options.BayesRedisServer}));
  fUnreachable = !failure.empty();
  fReachable = failure.empty();
}

}  // namespace qelvar
