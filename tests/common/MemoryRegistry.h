#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/Registry.h"

namespace qelvar::testing {

// A registry in memory with both views, as a 64-bit Windows machine has them: in the 32-bit
// view, "SOFTWARE\..." below the local machine's hive is "SOFTWARE\Wow6432Node\..." of the
// 64-bit view. Names are compared without regard to case. Installs itself as the process-wide
// registry for its lifetime.
class MemoryRegistry final : public platform::IRegistry {
 public:
  using Root = platform::TRegistryRoot;
  using View = platform::TRegistryView;

  MemoryRegistry() { platform::SetRegistry(this); }
  ~MemoryRegistry() override { platform::SetRegistry(nullptr); }
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;

  // A value that is not text (a number, say); reading it as text raises ERegistryError.
  void WriteNumber(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName) {
    WriteInteger(pRoot, pView, pKey, pValueName, 0);
  }
  // Shorthands for the local machine's 64-bit view, the one the tests mostly fill.
  void Put(const std::string& pKey, const std::string& pValueName, const std::string& pValue) {
    WriteString(Root::rrLocalMachine, View::rv64, pKey, pValueName, pValue);
  }
  std::optional<std::string> Get(const std::string& pKey, const std::string& pValueName) {
    return ReadString(Root::rrLocalMachine, View::rv64, pKey, pValueName);
  }

  bool KeyExists(Root pRoot, View pView, const std::string& pKey) override;
  std::optional<std::string> ReadString(Root pRoot, View pView, const std::string& pKey,
                                        const std::string& pValueName) override;
  std::optional<std::uint32_t> ReadInteger(Root pRoot, View pView, const std::string& pKey,
                                           const std::string& pValueName) override;
  bool DeleteValue(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName) override;
  bool DeleteKey(Root pRoot, View pView, const std::string& pKey) override;
  bool KeyIsEmpty(Root pRoot, View pView, const std::string& pKey) override;
  void CreateKey(Root pRoot, View pView, const std::string& pKey) override;
  void WriteString(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName,
                   const std::string& pValue) override;
  void WriteInteger(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName,
                    std::uint32_t pValue) override;

 private:
  struct Value {
    std::string text;
    bool isText = true;
    std::uint32_t number = 0;  // when not text
  };
  using KeyId = std::pair<Root, std::string>;  // the key's path in the 64-bit view, lower case
  static KeyId Locate(Root pRoot, View pView, const std::string& pKey);
  void CreateLocked(const KeyId& pKey);

  std::mutex fLock;
  std::set<KeyId> fKeys;
  std::map<KeyId, std::map<std::string, Value>> fValues;  // value names in lower case
};

}  // namespace qelvar::testing
