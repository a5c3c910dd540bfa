#pragma once

#include <chrono>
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

// Removes a file that a program the test started may hold open for a moment (a stand-in that
// reads its orders from it): Windows refuses to remove a file while any process has it open, so
// the removal is tried again until the file is gone or pLimit has passed. True when it is gone.
// (A clean-up ends the programs first and needs none of this.)
bool RemoveFileWhenFree(const std::filesystem::path& pFile, std::chrono::milliseconds pLimit = std::chrono::seconds(60));

// Whole content of a file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `bytes`.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qelvar::testing
