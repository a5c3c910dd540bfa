#include "support/PathUtils.h"

#include <filesystem>
#include <vector>

namespace qelvar {
namespace {

// Longest path the system combination is used for; longer ones are joined as plain text.
// Linux allows paths of up to 4096 bytes.
constexpr size_t kMaxSystemPath = 4096;

bool IsRooted(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Resolves "." and ".." segments of a rooted path as text; ".." above the root stays at
// the root. A trailing "/" is kept.
std::string ResolveDots(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(i, next - i);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = next + 1;
  }
  std::string result;
  for (auto segment : segments) {
    result += '/';
    result += segment;
  }
  if (result.empty()) return "/";
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
  if (trailing) result += '/';
  return result;
}

}  // namespace

std::string TPath::Combine(std::string_view pBasePath, std::string_view pRelativePath) {
  if (pBasePath.empty() && pRelativePath.empty()) {
    throw EInvalidPathException("Both parameters (BasePath and RelativePath) are empty.");
  }
  if (pBasePath.size() + pRelativePath.size() < kMaxSystemPath && IsRooted(pBasePath)) {
    std::string_view relative = pRelativePath;
    if (relative.starts_with("/") && !relative.starts_with("//")) relative.remove_prefix(1);
    if (IsRooted(relative)) return ResolveDots(relative);
    std::string joined(pBasePath);
    if (!relative.empty()) {
      if (joined.back() != '/') joined += '/';
      joined += relative;
    }
    return ResolveDots(joined);
  }
  if (pRelativePath.empty()) return std::string(pBasePath);
  if (pBasePath.empty() || IsRooted(pRelativePath)) return std::string(pRelativePath);
  std::string_view relative = pRelativePath;
  if (relative.starts_with("./")) relative.remove_prefix(2);
  if (relative.starts_with("/")) relative.remove_prefix(1);
  std::string joined(pBasePath);
  if (joined.back() != '/') joined += '/';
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
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(pPath), error);
  if (error) return std::string(pPath);
  return ResolveDots(absolute.string());
}

bool FileExists(std::string_view pPath) {
  std::error_code error;
  return !pPath.empty() && std::filesystem::is_regular_file(std::filesystem::path(pPath), error);
}

bool DirectoryExists(std::string_view pPath) {
  std::error_code error;
  return !pPath.empty() && std::filesystem::is_directory(std::filesystem::path(pPath), error);
}

}  // namespace qelvar
