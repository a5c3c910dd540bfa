#include "support/PathUtils.h"

#include <filesystem>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/System.h"

namespace qelvar {
namespace {

// Longest path the system combination is used for; longer ones are joined as plain text.
// Windows' classic limit is 260 characters, Linux allows 4096 bytes.
constexpr size_t kMaxSystemPath = platform::cWindows ? 260 : 4096;

bool HasDrive(std::string_view path) {
  return platform::cWindows && path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Two delimiters in front: a Windows network path ("\\server\share\...").
bool IsNetworkPath(std::string_view path) {
  return platform::cWindows && path.size() >= 2 && platform::IsPathDelimiter(path[0]) && platform::IsPathDelimiter(path[1]);
}

// The root of a rooted path and where its segments start: "/", "\\", "C:\" or
// "\\server\share\".
std::string RootOf(std::string_view path, size_t& rest) {
  rest = 0;
  std::string root;
  if (HasDrive(path)) {
    root = std::string(path.substr(0, 2));
    rest = 2;
  } else if (IsNetworkPath(path)) {
    // The server and the share are part of the root: ".." never climbs above them.
    root = std::string(2, platform::cPathDelimiter);
    rest = 2;
    for (int part = 0; part < 2 && rest < path.size(); ++part) {
      size_t next = rest;
      while (next < path.size() && !platform::IsPathDelimiter(path[next])) ++next;
      root.append(path.substr(rest, next - rest));
      if (part == 0) root += platform::cPathDelimiter;
      rest = next < path.size() ? next + 1 : next;
    }
  }
  if (root.empty() || root.back() != platform::cPathDelimiter) root += platform::cPathDelimiter;
  return root;
}

// Resolves "." and ".." segments of a rooted path as text; ".." above the root stays at
// the root. A trailing delimiter is kept.
std::string ResolveDots(std::string_view path) {
  size_t i = 0;
  const std::string root = RootOf(path, i);
  std::vector<std::string_view> segments;
  while (i < path.size()) {
    size_t next = i;
    while (next < path.size() && !platform::IsPathDelimiter(path[next])) ++next;
    std::string_view segment = path.substr(i, next - i);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = next + 1;
  }
  std::string result = root;
  for (size_t index = 0; index < segments.size(); ++index) {
    if (index > 0) result += platform::cPathDelimiter;
    result += segments[index];
  }
  if (segments.empty()) return result;
  const std::string_view last = path.substr(path.find_last_of(platform::cWindows ? "\\/" : "/") + 1);
  const bool trailing = platform::IsPathDelimiter(path.back()) || last == "." || last == "..";
  if (trailing) result += platform::cPathDelimiter;
  return result;
}

}  // namespace

bool IsPathRooted(std::string_view pPath) {
  return !pPath.empty() && (platform::IsPathDelimiter(pPath.front()) || HasDrive(pPath));
}

bool HasFolderPart(std::string_view pPath) {
  for (char c : pPath)
    if (platform::IsPathDelimiter(c)) return true;
  return HasDrive(pPath);
}

std::string IncludeTrailingPathDelimiter(std::string_view pPath) {
  std::string path(pPath);
  if (path.empty() || !platform::IsPathDelimiter(path.back())) path += platform::cPathDelimiter;
  return path;
}

std::string ExtractFileDir(std::string_view pPath) {
  size_t delimiter = pPath.size();
  while (delimiter > 0 && !platform::IsPathDelimiter(pPath[delimiter - 1])) --delimiter;
  if (delimiter == 0) return HasDrive(pPath) ? std::string(pPath.substr(0, 2)) : std::string();
  size_t end = delimiter - 1;
  // The root keeps its delimiter: the folder of "/x" is "/", of "C:\x" is "C:\".
  if (end == 0 || (HasDrive(pPath) && end == 2)) ++end;
  return std::string(pPath.substr(0, end));
}

std::filesystem::path ToPath(std::string_view pUtf8) {
  return std::filesystem::path(std::u8string(pUtf8.begin(), pUtf8.end()));
}

std::string FromPath(const std::filesystem::path& pPath) {
  const std::u8string text = pPath.u8string();
  return std::string(text.begin(), text.end());
}

std::string TPath::Combine(std::string_view pBasePath, std::string_view pRelativePath) {
  if (pBasePath.empty() && pRelativePath.empty()) {
    throw EInvalidPathException("Both parameters (BasePath and RelativePath) are empty.");
  }
  const auto isDelimiter = [](std::string_view text, size_t index) {
    return index < text.size() && platform::IsPathDelimiter(text[index]);
  };
  if (pBasePath.size() + pRelativePath.size() < kMaxSystemPath && IsPathRooted(pBasePath)) {
    std::string_view relative = pRelativePath;
    if (isDelimiter(relative, 0) && !isDelimiter(relative, 1)) relative.remove_prefix(1);
    if (IsPathRooted(relative)) return ResolveDots(relative);
    std::string joined(pBasePath);
    if (!relative.empty()) {
      if (!platform::IsPathDelimiter(joined.back())) joined += platform::cPathDelimiter;
      joined += relative;
    }
    return ResolveDots(joined);
  }
  if (pRelativePath.empty()) return std::string(pBasePath);
  if (pBasePath.empty() || IsPathRooted(pRelativePath)) return std::string(pRelativePath);
  std::string_view relative = pRelativePath;
  if (relative.size() >= 2 && relative[0] == '.' && isDelimiter(relative, 1)) relative.remove_prefix(2);
  if (isDelimiter(relative, 0)) relative.remove_prefix(1);
  std::string joined(pBasePath);
  if (!platform::IsPathDelimiter(joined.back())) joined += platform::cPathDelimiter;
  joined += relative;
  return joined;
}

std::string TPath::Combine(std::span<const std::string> pParts) {
  if (pParts.empty()) throw EArgumentException("Array must not be empty.");
  std::string result = pParts.front();
  for (size_t i = 1; i < pParts.size(); ++i) result = Combine(result, pParts[i]);
  return result;
}

std::string TPath::MakeCanonic(std::string_view pPath) {
  // Lexical only: a link keeps its own folder. The daemon's folder holds links to the
  // distribution's programs, and what belongs beside the daemon (its failure log, its
  // working folder) belongs beside the link, not beside the program it points to.
  // A network path is absolute as it stands; the system's own absolute form of one is not
  // always the share (Wine gives a drive path).
  // Short (8.3) names are written in full, so that one file has one name.
  if (IsNetworkPath(pPath)) return platform::ExpandShortNames(ResolveDots(pPath));
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(ToPath(pPath), error);
  if (error) return std::string(pPath);
  return platform::ExpandShortNames(ResolveDots(FromPath(absolute.make_preferred())));
}

bool FileExists(std::string_view pPath) {
  std::error_code error;
  return !pPath.empty() && std::filesystem::is_regular_file(ToPath(pPath), error);
}

bool DirectoryExists(std::string_view pPath) {
  std::error_code error;
  return !pPath.empty() && std::filesystem::is_directory(ToPath(pPath), error);
}

}  // namespace qelvar
