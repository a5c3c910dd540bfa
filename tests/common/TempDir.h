#pragma once

#include <filesystem>
#include <string>

namespace qelvar::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  // Path of `name` inside the folder, as text with the system's own separators ("/" in `name`
  // becomes "\" on Windows).
  std::string File(const std::string& name) const { return (fPath / name).make_preferred().string(); }

 private:
  std::filesystem::path fPath;
};

// Whole content of a file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `bytes`.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qelvar::testing
