#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qelvar {

class EInvalidPathException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class EArgumentException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Path helpers with the system's delimiter: "/" on Linux; "\" on Windows, where "/" is read as a
// delimiter too and paths may start with a drive ("C:") or a server ("\\server\share").
// Pure text operations: nothing here touches the file system except MakeCanonic, which reads
// the current folder.
struct TPath {
  // Joins two parts with one delimiter; a rooted relative part replaces the base, "." and ".."
  // are resolved when the base is rooted. Throws EInvalidPathException when both are empty.
  static std::string Combine(std::string_view pBasePath, std::string_view pRelativePath);
  // Combines the parts from left to right. Throws EArgumentException on an empty list.
  static std::string Combine(std::span<const std::string> pParts);
  // Absolute form against the current folder with "." and ".." resolved as text. Symbolic
  // links are left as they are. Works for paths that do not exist (yet).
  static std::string MakeCanonic(std::string_view pPath);
};

// Whether the path starts at a root ("/", "\", "C:").
bool IsPathRooted(std::string_view pPath);
// Whether the path names a folder besides the file name (a delimiter or a drive in it).
bool HasFolderPart(std::string_view pPath);
// The path with one delimiter at its end.
std::string IncludeTrailingPathDelimiter(std::string_view pPath);
// The folder part of a path without its trailing delimiter, except for a root ("/", "C:\");
// empty when the path has no folder part.
std::string ExtractFileDir(std::string_view pPath);

// The program's UTF-8 paths as the standard library's paths and back; on Windows the narrow
// conversions of std::filesystem would use the ANSI code page instead.
std::filesystem::path ToPath(std::string_view pUtf8);
std::string FromPath(const std::filesystem::path& pPath);

// Whether a regular file / a folder exists at `pPath` (after following links). Never throws:
// a path that cannot be examined counts as missing.
bool FileExists(std::string_view pPath);
bool DirectoryExists(std::string_view pPath);

}  // namespace qelvar
