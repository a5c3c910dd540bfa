#include "common/TempDir.h"

#include "common/WaitUntil.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qelvar::testing {

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("qelvar-test-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      fPath = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  std::error_code error;
  // A test may have taken away write bits; give them back so that removal succeeds. Only to
  // what lies in the folder itself: a symbolic link is passed by, since changing its rights
  // would change those of what it names (a device, a file of the machine). The iterator does
  // not descend into linked folders, and remove_all removes a link, never its target.
  fs::permissions(fPath, fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(fPath, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code statusError;
    if (it->is_symlink(statusError) || statusError) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, statusError);
  }
  fs::remove_all(fPath, error);
}

bool RemoveFileWhenFree(const std::filesystem::path& pFile, std::chrono::milliseconds pLimit) {
  return WaitUntil(
      [&pFile] {
        std::error_code error;
        std::filesystem::remove(pFile, error);
        return !std::filesystem::exists(std::filesystem::symlink_status(pFile, error));
      },
      pLimit);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace qelvar::testing
