#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qelvar::platform {

// The hives of a registry that the program reads or writes.
enum class TRegistryRoot { rrLocalMachine, rrCurrentUser };

// The two views of a registry on a 64-bit system: programs of either width see their own
// "SOFTWARE" subtree; rv32 is where a 32-bit program's keys live.
enum class TRegistryView { rv64, rv32 };

// A registry access that failed for another reason than a missing key or value: a value of
// another type than text, a refused right, a registry this system does not have for writing.
class ERegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The registry operations the program uses, each in one view. Key paths are separated by "\"
// and carry no leading or trailing "\"; names are compared without regard to case.
//
// Implementations are safe for concurrent use by multiple threads. Reads report a missing key or
// value by value; every other failure raises ERegistryError.
class IRegistry {
 public:
  virtual ~IRegistry() = default;

  virtual bool KeyExists(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) = 0;
  // The text of a string value; nullopt when the key or the value is missing. A value of another
  // type raises ERegistryError.
  virtual std::optional<std::string> ReadString(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                                                const std::string& pValueName) = 0;
  // The number of a 32-bit number value; nullopt when the key or the value is missing. A value of
  // another type raises ERegistryError.
  virtual std::optional<std::uint32_t> ReadInteger(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                                                   const std::string& pValueName) = 0;
  // Whether the value existed (and is gone now).
  virtual bool DeleteValue(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                           const std::string& pValueName) = 0;
  // Deletes the key with everything below it; whether it existed.
  virtual bool DeleteKey(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) = 0;
  // Whether the key exists and has neither values nor sub keys.
  virtual bool KeyIsEmpty(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) = 0;
  // Creates the key and its missing parents.
  virtual void CreateKey(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey) = 0;
  // Creates the key when needed and sets the string value.
  virtual void WriteString(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                           const std::string& pValueName, const std::string& pValue) = 0;
  // Creates the key when needed and sets the 32-bit number value.
  virtual void WriteInteger(TRegistryRoot pRoot, TRegistryView pView, const std::string& pKey,
                            const std::string& pValueName, std::uint32_t pValue) = 0;
};

// The process-wide registry: the system's own on Windows. On Linux there is none: the system's
// registry holds nothing, so every key is missing and every write raises ERegistryError.
IRegistry& Registry();
// Replaces the process-wide registry; nullptr restores the system's. The caller keeps ownership
// and keeps the object alive until it is replaced again. Meant for tests.
void SetRegistry(IRegistry* pRegistry);

}  // namespace qelvar::platform
