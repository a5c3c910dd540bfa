#pragma once

#include <string_view>

namespace qelvar::web {

// A file of the status page, built into the listener from web/page/.
struct TPageAsset {
  std::string_view path;  // as requested: "/", "/dashboard.js"
  std::string_view contentType;
  std::string_view content;
};

// The asset served at pPath; nullptr for none.
const TPageAsset* FindPageAsset(std::string_view pPath);

}  // namespace qelvar::web
