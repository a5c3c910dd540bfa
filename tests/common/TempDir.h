#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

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

// Makes a file or folder immutable for the object's life (even root cannot then change it, nor
// anything directly in a folder): the way to make a write, a rename or a deletion fail. Tests
// that need it are skipped where the file system does not support it (Active() is false). Goes
// before the TempDir that holds the path.
class TImmutable {
 public:
  explicit TImmutable(std::string pPath) : fPath(std::move(pPath)) {
    fActive = std::system(("chattr +i '" + fPath + "' 2>/dev/null").c_str()) == 0;
  }
  ~TImmutable() {
    if (fActive) (void)std::system(("chattr -i '" + fPath + "'").c_str());
  }
  TImmutable(const TImmutable&) = delete;
  TImmutable& operator=(const TImmutable&) = delete;
  bool Active() const { return fActive; }

 private:
  std::string fPath;
  bool fActive = false;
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
