#pragma once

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

// Path helpers with "/" as separator. Pure text operations: nothing here touches the
// file system except MakeCanonic, which reads the current folder.
struct TPath {
  // Joins two parts with one "/"; a rooted relative part replaces the base, "." and ".."
  // are resolved when the base is rooted. Throws EInvalidPathException when both are empty.
  static std::string Combine(std::string_view pBasePath, std::string_view pRelativePath);
  // Combines the parts from left to right. Throws EArgumentException on an empty list.
  static std::string Combine(std::span<const std::string> pParts);
  // Absolute form against the current folder with "." and ".." resolved as text. Symbolic
  // links are left as they are. Works for paths that do not exist (yet).
  static std::string MakeCanonic(std::string_view pPath);
};

// Whether a regular file / a folder exists at `pPath` (after following links). Never throws:
// a path that cannot be examined counts as missing.
bool FileExists(std::string_view pPath);
bool DirectoryExists(std::string_view pPath);

}  // namespace qelvar
