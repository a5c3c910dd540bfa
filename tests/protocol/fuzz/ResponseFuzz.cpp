// libFuzzer target: a daemon's whole answer, as the client parses it. Any input must end in
// a parsed packet or in ESpamAssassinResponseError, never in a crash, a hang or another
// exception; a parsed body must be the exact tail of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/SpamAssassinProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvar;
  static const TSpamAssassinProtocolBase owner("127.0.0.1", 783, 1000);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    const TResponsePacket packet(owner, raw);
    if (packet.Body.size() > raw.size() || raw.compare(raw.size() - packet.Body.size(), std::string::npos, packet.Body) != 0)
      std::abort();
    for (const auto& line : packet.Msg)
      if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    TSpamAssassinCheckResult result;
    TStringList body;
    TSpamAssassinProtocol::ParseCheckResult(packet.Msg, &body, result);
  } catch (const ESpamAssassinResponseError&) {
  }
  return 0;
}
