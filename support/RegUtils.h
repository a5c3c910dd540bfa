#pragma once

#include <string>

#include "platform/Registry.h"

namespace qelvar {

// Registry helpers over the process-wide registry (platform::Registry()). A registry path is
// a key path and a value name in one text, separated by "\"; a path ending in "\" names a key.
// Paths below the local machine's "SOFTWARE" are looked at in the 64-bit view first and then in
// the 32-bit view, where older 32-bit programs kept their keys; all other paths only in the
// 64-bit view. Safe for concurrent use by multiple threads; registry errors other than a
// missing key or value (a value that is not text) propagate as platform::ERegistryError.
class TRegUtils {
 public:
  TRegUtils() = delete;
  using TRoot = platform::TRegistryRoot;

  // Whether the key exists in either view.
  static bool GetKeyExists(const std::string& pPath, TRoot pRootKey);
  // The value's text from the 64-bit view; when that is empty, from the 32-bit view; empty when
  // the key or the value is missing.
  static std::string GetKeyString(const std::string& pPath, TRoot pRootKey);
  // In each view: deletes the value; where there is no such value, the sub key of that name.
  static void DeleteKey(const std::string& pPath, TRoot pRootKey);
  // In each view: deletes the key when it holds neither values nor sub keys.
  static void DeleteHiveIfEmpty(const std::string& pPath, TRoot pRootKey);
};

}  // namespace qelvar
