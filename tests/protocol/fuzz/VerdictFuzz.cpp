// libFuzzer target: the verdict header and the lines after it. Any input must give a result
// or ESpamAssassinResponseError; a verdict that was read has finite numbers, never NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/SpamAssassinProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvar;
  TStringList lines;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  lines.push_back(line);
  try {
    TSpamAssassinCheckResult result;
    TStringList body;
    TSpamAssassinProtocol::ParseCheckResult(lines, &body, result);
    if (result.HasVerdict() && (!std::isfinite(result.Score()) || !std::isfinite(result.Threshold()))) std::abort();
    if (body.size() > lines.size()) std::abort();
  } catch (const ESpamAssassinResponseError&) {
  }
  return 0;
}
