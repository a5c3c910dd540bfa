/*
 * Keeps registry keys and values in memory for tests. A key is identified by its root and its
 * lowercased path without trailing backslashes. fKeys holds every existing key and its ancestors,
 * and fValues maps each key to its values, named in lowercase. Every public method takes fLock,
 * then resolves the key through Locate. The 32-bit view of the local machine's software branch is
 * redirected below wow6432node. The readers return nullopt for a missing key or value and throw
 * when the stored type differs.
 */
#include "common/MemoryRegistry.h"

#include "support/StringUtils.h"

namespace qelvar::testing {

MemoryRegistry::KeyId MemoryRegistry::Locate(Root pRoot, View pView, const std::string& pKey) {
  // Lowercasing makes every lookup ignore case, as the paths and value names are compared as
  // stored.
  std::string path = LowerCase(pKey);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const std::string software = "software";
  const bool belowSoftware = path == software || path.starts_with(software + "\\");
  if (pRoot == Root::rrLocalMachine && pView == View::rv32 && belowSoftware &&
      !path.starts_with(software + "\\wow6432node")) {
    // Example: (LocalMachine, rv32, "Software\Foo\") becomes "software\wow6432node\foo". Other
    // roots, the 64-bit view and paths already below wow6432node are left as they are.
    path.insert(software.size(), "\\wow6432node");
    if (path.back() == '\\') path.pop_back();
  }
  return {pRoot, path};
}

// Inserts the key and each ancestor: "a\b\c" adds "a\b\c", "a\b" and "a". An empty path adds
// nothing. The caller must hold fLock.
void MemoryRegistry::CreateLocked(const KeyId& pKey) {
  std::string path = pKey.second;
  while (!path.empty()) {
    fKeys.insert({pKey.first, path});
    const auto slash = path.rfind('\\');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

void MemoryRegistry::WriteInteger(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName,
                                  std::uint32_t pValue) {
  std::lock_guard lock(fLock);
  const KeyId key = Locate(pRoot, pView, pKey);
  CreateLocked(key);
  // Overwrites any earlier value of that name, text or number.
  fValues[key][LowerCase(pValueName)] = Value{"", false, pValue};
}

std::optional<std::uint32_t> MemoryRegistry::ReadInteger(Root pRoot, View pView, const std::string& pKey,
                                                         const std::string& pValueName) {
  std::lock_guard lock(fLock);
  const auto key = fValues.find(Locate(pRoot, pView, pKey));
  if (key == fValues.end()) return std::nullopt;
  const auto value = key->second.find(LowerCase(pValueName));
  if (value == key->second.end()) return std::nullopt;
  // A text value read as an integer throws rather than being converted.
  if (value->second.isText) throw platform::ERegistryError("Invalid data type for '" + pValueName + "'");
  return value->second.number;
}

bool MemoryRegistry::KeyExists(Root pRoot, View pView, const std::string& pKey) {
  std::lock_guard lock(fLock);
  return fKeys.contains(Locate(pRoot, pView, pKey));
}

std::optional<std::string> MemoryRegistry::ReadString(Root pRoot, View pView, const std::string& pKey,
                                                      const std::string& pValueName) {
  std::lock_guard lock(fLock);
  const auto key = fValues.find(Locate(pRoot, pView, pKey));
  if (key == fValues.end()) return std::nullopt;
  const auto value = key->second.find(LowerCase(pValueName));
  if (value == key->second.end()) return std::nullopt;
  if (!value->second.isText) throw platform::ERegistryError("Invalid data type for '" + pValueName + "'");
  return value->second.text;
}

bool MemoryRegistry::DeleteValue(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName) {
  std::lock_guard lock(fLock);
  const auto key = fValues.find(Locate(pRoot, pView, pKey));
  // False when the key has no values or lacks this one. The key itself stays.
  return key != fValues.end() && key->second.erase(LowerCase(pValueName)) > 0;
}

bool MemoryRegistry::DeleteKey(Root pRoot, View pView, const std::string& pKey) {
  std::lock_guard lock(fLock);
  const KeyId key = Locate(pRoot, pView, pKey);
  if (!fKeys.contains(key)) return false;
  // The trailing backslash keeps a sibling such as "a\bc" from being removed with "a\b". Only keys
  // of the same root are removed, and the parents remain.
  const std::string below = key.second + "\\";
  std::erase_if(fKeys, [&](const KeyId& k) { return k == key || (k.first == key.first && k.second.starts_with(below)); });
  std::erase_if(fValues, [&](const auto& entry) {
    const KeyId& k = entry.first;
    return k == key || (k.first == key.first && k.second.starts_with(below));
  });
  return true;
}

bool MemoryRegistry::KeyIsEmpty(Root pRoot, View pView, const std::string& pKey) {
  std::lock_guard lock(fLock);
  const KeyId key = Locate(pRoot, pView, pKey);
  // A key that does not exist is reported as not empty.
  if (!fKeys.contains(key)) return false;
  const auto values = fValues.find(key);
  if (values != fValues.end() && !values->second.empty()) return false;
  const std::string below = key.second + "\\";
  // A key is empty only when it has neither values nor subkeys.
  for (const KeyId& k : fKeys)
    if (k.first == key.first && k.second.starts_with(below)) return false;
  return true;
}

void MemoryRegistry::CreateKey(Root pRoot, View pView, const std::string& pKey) {
  std::lock_guard lock(fLock);
  CreateLocked(Locate(pRoot, pView, pKey));
}

void MemoryRegistry::WriteString(Root pRoot, View pView, const std::string& pKey, const std::string& pValueName,
                                 const std::string& pValue) {
  std::lock_guard lock(fLock);
  const KeyId key = Locate(pRoot, pView, pKey);
  CreateLocked(key);
  fValues[key][LowerCase(pValueName)] = Value{pValue, true};
}

}  // namespace qelvar::testing
