/*
 * Provides the process-wide IRegistry. By default it is an empty one: reads find nothing,
 * existence, emptiness and deletion answer false, and each write throws ERegistryError naming the
 * key. SetRegistry installs another implementation, and Registry returns whichever is current. The
 * pointer is stored, not owned, so the installed object has to stay alive while it is in use.
 */
#include "platform/Registry.h"

#include <atomic>

namespace qelvar::platform {
namespace {

// Linux keeps its settings in files: the registry of this system is empty and cannot be written.
class TEmptyRegistry final : public IRegistry {
 public:
  bool KeyExists(TRegistryRoot, TRegistryView, const std::string&) override { return false; }
  std::optional<std::string> ReadString(TRegistryRoot, TRegistryView, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::uint32_t> ReadInteger(TRegistryRoot, TRegistryView, const std::string&,
                                           const std::string&) override {
    return std::nullopt;
  }
  bool DeleteValue(TRegistryRoot, TRegistryView, const std::string&, const std::string&) override { return false; }
  bool DeleteKey(TRegistryRoot, TRegistryView, const std::string&) override { return false; }
  // False like KeyExists: no key exists here, empty or not.
  bool KeyIsEmpty(TRegistryRoot, TRegistryView, const std::string&) override { return false; }
  void CreateKey(TRegistryRoot, TRegistryView, const std::string& pKey) override { Refuse(pKey); }
  void WriteString(TRegistryRoot, TRegistryView, const std::string& pKey, const std::string&,
                   const std::string&) override {
    Refuse(pKey);
  }
  void WriteInteger(TRegistryRoot, TRegistryView, const std::string& pKey, const std::string&, std::uint32_t) override {
    Refuse(pKey);
  }

 private:
  [[noreturn]] static void Refuse(const std::string& pKey) {
    throw ERegistryError("This system has no registry; the key \"" + pKey + "\" cannot be written");
  }
};

TEmptyRegistry gEmptyRegistry;
// Release on store and acquire on load let a thread that reads the new pointer also see the
// object's construction.
std::atomic<IRegistry*> gRegistry{&gEmptyRegistry};

}  // namespace

IRegistry& Registry() { return *gRegistry.load(std::memory_order_acquire); }

void SetRegistry(IRegistry* pRegistry) {
  // Null puts the empty registry back rather than leaving Registry with nothing to return.
  gRegistry.store(pRegistry != nullptr ? pRegistry : &gEmptyRegistry, std::memory_order_release);
}

}  // namespace qelvar::platform
