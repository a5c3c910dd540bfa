/*
 * Keeps the process-wide title and application name in one heap object behind one mutex, so that
 * any thread may read or set them. The name is worked out lazily from the running executable's
 * file name the first time Name is asked after start or after ResetName, and SetName overrides it.
 * FileVersion comes from a build-time macro and Edition from the pointer width.
 */
#include "support/Application.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/Environment.h"
#include "support/PathUtils.h"

#ifndef QELVAR_FILE_VERSION
#error "QELVAR_FILE_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace qelvar {
namespace {

// Never destroyed: the names are asked for until the very end of the process.
struct TNames {
  std::mutex lock;
  std::string title;
  // An empty optional means "not yet worked out"; an empty string set by SetName is a value and is
  // kept.
  std::optional<std::string> name;
};
TNames& Names() {
  static TNames* names = new TNames();
  return *names;
}

std::string NameOfExecutable() {
  // stem drops the folder and the last extension: "/opt/x/qelvar" and "qelvar.exe" both give
  // "qelvar".
  return FromPath(ToPath(platform::ModuleFileName()).stem());
}

}  // namespace

std::string TApplication::Title() {
  std::lock_guard lock(Names().lock);
  return Names().title;
}

void TApplication::SetTitle(const std::string& pTitle) {
  std::lock_guard lock(Names().lock);
  Names().title = pTitle;
}

std::string TApplication::Name() {
  std::lock_guard lock(Names().lock);
  // Filled under the lock, so concurrent first calls ask the executable only once.
  if (!Names().name) Names().name = NameOfExecutable();
  return *Names().name;
}

void TApplication::SetName(const std::string& pName) {
  std::lock_guard lock(Names().lock);
  Names().name = pName;
}

void TApplication::ResetName() {
  std::lock_guard lock(Names().lock);
  Names().name.reset();
}

std::string TApplication::FileVersion() { return QELVAR_FILE_VERSION; }

std::string TApplication::Edition() { return sizeof(void*) == 8 ? "64 Bit Edition" : "32 Bit Edition"; }

}  // namespace qelvar
