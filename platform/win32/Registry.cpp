/*
 * Puts the Windows registry behind IRegistry for keys under HKEY_LOCAL_MACHINE or
 * HKEY_CURRENT_USER, seen through a chosen 32- or 64-bit view. Each operation opens its own key
 * through Open or Create into a TKey that closes it at scope exit, so no handle outlives a call.
 * Reads and deletes answer a missing key or value with nullopt or false, while any other failure
 * or a value of the wrong type throws ERegistryError. Registry() returns the process-wide
 * instance, which SetRegistry can swap for another implementation; passing null puts the system
 * one back.
 */
#include "platform/Registry.h"

#include "platform/win32/Win32.h"

#include <atomic>

namespace qelvar::platform {
namespace {

HKEY RootKey(TRegistryRoot pRoot) { return pRoot == TRegistryRoot::rrLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The view flag: a 64-bit program asks for the 32-bit view (Wow6432Node) explicitly, and the
// other way round; on a 32-bit system both flags are ignored.
REGSAM ViewFlag(TRegistryView pView) { return pView == TRegistryView::rv64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

// Used only for error text, so messages show the root by its usual full name.
std::string RootName(TRegistryRoot pRoot) { return pRoot == TRegistryRoot::rrLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

[[noreturn]] void Fail(const std::string& pWhat, TRegistryRoot pRoot, const std::string& pKey, LSTATUS pError) {
  // Produces text such as: Cannot open the registry key "HKEY_CURRENT_USER\Software\X": followed
  // by the system's message for the code.
  throw ERegistryError(pWhat + " \"" + RootName(pRoot) + "\\" + pKey + "\": " + Win32Text(static_cast<DWORD>(pError)));
}

// Both codes count as absent, so callers get one answer for a missing key, path or value.
bool Missing(LSTATUS pError) { return pError == ERROR_FILE_NOT_FOUND || pError == ERROR_PATH_NOT_FOUND; }

// An open key, closed when the object goes.
class TKey {
 public:
  TKey() = default;
  ~TKey() {
    if (fKey != nullptr) ::RegCloseKey(fKey);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  // Lets the registry API write the opened handle straight into the member; the destructor then
  // closes whatever was stored there.
  HKEY* Out() { return &fKey; }
  HKEY Get() const { return fKey; }

 private:
  HKEY fKey = nullptr;
};

// Opens an existing key; false when it is missing, ERegistryError for any other failure.
bool Open(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey, REGSAM pAccess, TKey& pResult) {
  const LSTATUS result = ::RegOpenKeyExW(RootKey(pRoot), Wide(pKey).c_str(), 0, pAccess | ViewFlag(pView), pResult.Out());
  if (result == ERROR_SUCCESS) return true;
  if (Missing(result)) return false;
  // Fail never returns, so no return value is needed after it.
  Fail("Cannot open the registry key", pRoot, pKey, result);
}

void Create(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey, TKey& pResult) {
  // RegCreateKeyExW opens the key if it exists, or creates it together with any missing keys above
  // it, so writers need no separate CreateKey first.
  const LSTATUS result = ::RegCreateKeyExW(RootKey(pRoot), Wide(pKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_WRITE | KEY_QUERY_VALUE | ViewFlag(pView), nullptr, pResult.Out(), nullptr);
  if (result != ERROR_SUCCESS) Fail("Cannot create the registry key", pRoot, pKey, result);
}

// The Windows registry itself.
class TSystemRegistry final : public IRegistry {
 public:
  bool KeyExists(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) override {
    TKey key;
    return Open(pRoot, pView, pKey, KEY_READ, key);
  }

  std::optional<std::string> ReadString(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                                        const std::string& pValueName) override {
    TKey key;
    if (!Open(pRoot, pView, pKey, KEY_QUERY_VALUE, key)) return std::nullopt;
    const std::wstring name = Wide(pValueName);
    for (;;) {
      DWORD type = 0;
      DWORD size = 0;
      // This first query passes no buffer, only to learn the value's type and its size in bytes.
      LSTATUS result = ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size);
      if (Missing(result)) return std::nullopt;
      if (result != ERROR_SUCCESS) Fail("Cannot read the value \"" + pValueName + "\" of", pRoot, pKey, result);
      if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryError("The value \"" + pValueName + "\" of \"" + RootName(pRoot) + "\\" + pKey + "\" is no text");
      // One wchar_t more than the stored size, so the text has room for a zero even when the value
      // lacks one; 10 bytes give 6 characters.
      std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
      DWORD read = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      result = ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &read);
      // A retry queries the size again and allocates a fresh buffer.
      if (result == ERROR_MORE_DATA) continue;  // it grew meanwhile
      if (Missing(result)) return std::nullopt;
      if (result != ERROR_SUCCESS) Fail("Cannot read the value \"" + pValueName + "\" of", pRoot, pKey, result);
      // The stored text may or may not carry its terminating zero.
      text.resize(read / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return Utf8(text);
    }
  }

  std::optional<std::uint32_t> ReadInteger(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                                           const std::string& pValueName) override {
    TKey key;
    if (!Open(pRoot, pView, pKey, KEY_QUERY_VALUE, key)) return std::nullopt;
    DWORD type = 0;
    DWORD number = 0;
    DWORD size = sizeof(number);
    const LSTATUS result =
        ::RegQueryValueExW(key.Get(), Wide(pValueName).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size);
    if (Missing(result)) return std::nullopt;
    // Only a REG_DWORD of exactly four bytes is accepted; a longer value fails with
    // ERROR_MORE_DATA and, like a wrong type, ends in the "no number" error instead of the generic
    // failure.
    if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(number)) return number;
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
      Fail("Cannot read the value \"" + pValueName + "\" of", pRoot, pKey, result);
    throw ERegistryError("The value \"" + pValueName + "\" of \"" + RootName(pRoot) + "\\" + pKey + "\" is no number");
  }

  bool DeleteValue(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey, const std::string& pValueName) override {
    TKey key;
    if (!Open(pRoot, pView, pKey, KEY_SET_VALUE, key)) return false;
    const LSTATUS result = ::RegDeleteValueW(key.Get(), Wide(pValueName).c_str());
    if (Missing(result)) return false;
    if (result != ERROR_SUCCESS) Fail("Cannot delete the value \"" + pValueName + "\" of", pRoot, pKey, result);
    return true;
  }

  bool DeleteKey(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) override {
    // Checking the key first means a missing key returns false without touching its parent.
    if (!KeyExists(pRoot, pView, pKey)) return false;
    // The key is deleted below its parent, opened in the view, so that the right one goes.
    const std::size_t split = pKey.rfind('\\');
    // "Software\A\B" gives parent "Software\A" and name "B"; a key without a backslash sits
    // directly under the root, opened through the empty path.
    const std::string parentPath = split == std::string::npos ? std::string() : pKey.substr(0, split);
    const std::string name = split == std::string::npos ? pKey : pKey.substr(split + 1);
    TKey parent;
    const REGSAM access = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
    if (!Open(pRoot, pView, parentPath, access, parent)) return false;
    // RegDeleteTreeW also removes every subkey and value below the named key.
    const LSTATUS result = ::RegDeleteTreeW(parent.Get(), Wide(name).c_str());
    if (Missing(result)) return false;
    if (result != ERROR_SUCCESS) Fail("Cannot delete the registry key", pRoot, pKey, result);
    return true;
  }

  bool KeyIsEmpty(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) override {
    TKey key;
    if (!Open(pRoot, pView, pKey, KEY_READ, key)) return false;
    DWORD subKeys = 0;
    DWORD values = 0;
    const LSTATUS result = ::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) Fail("Cannot read the registry key", pRoot, pKey, result);
    // A key counts as empty only with neither subkeys nor values; a missing key answers false, not
    // true.
    return subKeys == 0 && values == 0;
  }

  void CreateKey(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) override {
    TKey key;
    Create(pRoot, pView, pKey, key);
  }

  void WriteString(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey, const std::string& pValueName,
                   const std::string& pValue) override {
    TKey key;
    Create(pRoot, pView, pKey, key);
    const std::wstring text = Wide(pValue);
    const LSTATUS result =
        ::RegSetValueExW(key.Get(), Wide(pValueName).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (result != ERROR_SUCCESS) Fail("Cannot write the value \"" + pValueName + "\" of", pRoot, pKey, result);
  }

  void WriteInteger(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey, const std::string& pValueName,
                    std::uint32_t pValue) override {
    TKey key;
    Create(pRoot, pView, pKey, key);
    const DWORD number = pValue;
    const LSTATUS result = ::RegSetValueExW(key.Get(), Wide(pValueName).c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&number), sizeof(number));
    if (result != ERROR_SUCCESS) Fail("Cannot write the value \"" + pValueName + "\" of", pRoot, pKey, result);
  }
};

TSystemRegistry gSystemRegistry;
// The pointer is atomic so that Registry() can read it while another thread calls SetRegistry.
std::atomic<IRegistry*> gRegistry{&gSystemRegistry};

}  // namespace

// The acquire load pairs with SetRegistry's release store, so a reader sees a newly set
// implementation fully built.
IRegistry& Registry() { return *gRegistry.load(std::memory_order_acquire); }

void SetRegistry(IRegistry* pRegistry) {
  gRegistry.store(pRegistry != nullptr ? pRegistry : &gSystemRegistry, std::memory_order_release);
}

}  // namespace qelvar::platform
