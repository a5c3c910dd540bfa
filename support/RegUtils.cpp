/*
 * Each helper trims the path, picks the views through Views and calls the process-wide registry
 * once per view, in that order. Split cuts a path into key and value name; GetKeyString and
 * DeleteKey use its parts, the other two methods the whole trimmed path.
 */
#include "support/RegUtils.h"

#include <vector>

#include "support/StringUtils.h"

namespace qelvar {
namespace {

using platform::TRegistryView;

std::string WithoutBackslashes(std::string_view pText) {
  while (!pText.empty() && pText.front() == '\\') pText.remove_prefix(1);
  while (!pText.empty() && pText.back() == '\\') pText.remove_suffix(1);
  return std::string(pText);
}

// The views a path is looked at in, in order.
std::vector<TRegistryView> Views(const std::string& pKey, TRegUtils::TRoot pRoot) {
  // The comparison ignores case, so "Software" and "software\X" count too. Only the local machine
  // root adds the 32-bit view.
  const bool belowSoftware = SameText(pKey, "SOFTWARE") || StartsText(pKey, "SOFTWARE\\");
  if (pRoot == TRegUtils::TRoot::rrLocalMachine && belowSoftware) return {TRegistryView::rv64, TRegistryView::rv32};
  return {TRegistryView::rv64};
}

struct TSplitPath {
  std::string key;
  std::string value;  // empty for a path that names a key
};

// Whether the untrimmed path ends in a backslash decides the split. "A\B\C" gives key "A\B" and
// value "C"; "A\B\" gives key "A\B" and no value; "C" gives no key and value "C".
TSplitPath Split(const std::string& pPath) {
  const std::string trimmed = WithoutBackslashes(pPath);
  if (pPath.ends_with('\\')) return {trimmed, {}};
  const auto slash = trimmed.rfind('\\');
  if (slash == std::string::npos) return {{}, trimmed};
  return {trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

}  // namespace

bool TRegUtils::GetKeyExists(const std::string& pPath, TRoot pRootKey) {
  const std::string key = WithoutBackslashes(pPath);
  for (TRegistryView view : Views(key, pRootKey))
    if (platform::Registry().KeyExists(pRootKey, view, key)) return true;
  return false;
}

std::string TRegUtils::GetKeyString(const std::string& pPath, TRoot pRootKey) {
  const TSplitPath path = Split(pPath);
  for (TRegistryView view : Views(path.key, pRootKey)) {
    std::string text = platform::Registry().ReadString(pRootKey, view, path.key, path.value).value_or("");
    // An empty value is treated like a missing one, so the 32-bit view is tried next.
    if (!text.empty()) return text;
  }
  return {};
}

void TRegUtils::DeleteKey(const std::string& pPath, TRoot pRootKey) {
  // The path is trimmed before it is split, so its last part is always tried as a value name
  // first. Where DeleteValue returns false, the same part is deleted as a sub key; for example,
  // "A\B" becomes key "A\B".
  const TSplitPath path = Split(WithoutBackslashes(pPath));
  for (TRegistryView view : Views(path.key, pRootKey)) {
    if (platform::Registry().DeleteValue(pRootKey, view, path.key, path.value)) continue;
    platform::Registry().DeleteKey(pRootKey, view, path.key.empty() ? path.value : path.key + "\\" + path.value);
  }
}

void TRegUtils::DeleteHiveIfEmpty(const std::string& pPath, TRoot pRootKey) {
  const std::string key = WithoutBackslashes(pPath);
  for (TRegistryView view : Views(key, pRootKey))
    if (platform::Registry().KeyIsEmpty(pRootKey, view, key)) platform::Registry().DeleteKey(pRootKey, view, key);
}

}  // namespace qelvar
