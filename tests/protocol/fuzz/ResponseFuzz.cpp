// libFuzzer target: a daemon's whole answer, as the client parses it. Any input must end in
// a parsed packet or in ESpamAssassinResponseError, never in a crash, a hang or another
// exception; a parsed body must be the exact tail of the input; and the memory the parse
// takes must stay about the size of the input (an answer of many short lines once took fifty
// times its size), which is checked on every input through the sanitizer's allocation hooks.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/SpamAssassinProtocol.h"

namespace {

// Bytes allocated and not yet freed since counting began, and their highest value.
std::atomic<bool> gCounting{false};
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void OnMalloc(const volatile void*, std::size_t pSize) {
  if (!gCounting) return;
  const long long live = gLive += static_cast<long long>(pSize);
  long long peak = gPeak;
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}

void OnFree(const volatile void* pPointer) {
  if (!gCounting || pPointer == nullptr) return;
  gLive -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(pPointer)));
}

// The copy of the answer the packet keeps, its body, and a header block's lines (bounded by
// the header limit) with room for the vectors' growth.
long long Allowance(std::size_t pSize) { return 3 * static_cast<long long>(pSize) + (1 << 20); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvar;
  static const bool hooked = (__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree), true);
  (void)hooked;
  static const TSpamAssassinProtocolBase owner("127.0.0.1", 783, 1000);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  gLive = 0;
  gPeak = 0;
  gCounting = true;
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
  gCounting = false;
  if (gPeak > Allowance(size)) {
    std::fprintf(stderr, "parsing %zu bytes took %lld bytes at its peak\n", size, gPeak.load());
    std::abort();
  }
  return 0;
}
