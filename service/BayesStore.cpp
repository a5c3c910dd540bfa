// The shared Bayes store: the lines of "local.cf" that point the daemon at a Redis server, and
// the check that the server answers before each daemon start.

#include <algorithm>
#include <optional>

#include "options/BayesStoreSettings.h"
#include "options/OptionsReaderWriter.h"
#include "options/PathConfig.h"
#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"
#include "platform/TcpClient.h"
#include "service/Messages.h"
#include "service/QelvarControl.h"
#include "support/PathUtils.h"
#include "support/StringUtils.h"

namespace qelvar {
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

void TQelvarControl::ApplyBayesStore() {
  if (fBayesPathPending) {
    // The service's start could not write the Bayes path: each daemon start tries again, and
    // only its success is told (the failure has been).
    std::string reason;
    try {
      reason = WriteBayesPathLine();
    } catch (const platform::EFileOperationError& error) {
      reason = error.Reason();
    }
    if (reason.empty()) {
      fBayesPathPending = false;
      ShareWithDaemonWorkers(TPath::Combine(TSpamAssassinPathConfig::GetSpamAssassinConfigDirPath(), "local.cf"));
      TCommonMessageManager::WriteInformation(
          Format("\"local.cf\" has been written: the SpamAssassin daemon learns into \"%s\" from now on.",
                 TParams{TPath::Combine(GetBayesDir(), "bayes")}));
    } else {
      Debug("\"local.cf\" still cannot be written: %s", TParams{reason});
    }
  }
  TQelvarOptions& options = GetOptions();
  const std::string problem = BayesStoreSettingsProblem(options);
  if (problem != fBayesStoreProblem && !problem.empty())
    TCommonMessageManager::WriteError(
        problem + kLineBreak + Tr("The SpamAssassin daemon keeps its Bayes data in local files until the setting is corrected."));
  fBayesStoreProblem = problem;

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
    fBayesStoreUnreachable = false;
    return;
  }

  const std::string failure = PingBayesStore(*ParseRedisServer(options.BayesRedisServer), options.BayesRedisPassword);
  if (!failure.empty() && !fBayesStoreUnreachable)
    TCommonMessageManager::WriteWarning(
        Format("The Redis server \"%s\" of the shared Bayes store does not answer: %s.", TParams{options.BayesRedisServer, failure}) +
        kLineBreak +
        Tr("The SpamAssassin daemon runs without it: until the server answers, the Bayes rules do not fire and nothing is learned."));
  else if (failure.empty() && fBayesStoreUnreachable)
    TCommonMessageManager::WriteInformation(
        Format("The Redis server \"%s\" of the shared Bayes store answers again.", TParams{options.BayesRedisServer}));
  fBayesStoreUnreachable = !failure.empty();
}

std::string TQelvarControl::PingBayesStore(const TRedisServer& pServer, const std::string& pPassword) {
  return PingRedis(pServer, pPassword);
}

}  // namespace qelvar
