/*
 * The writer is kept in an atomic pointer. TraceLine loads it once, so it never calls a null
 * writer.
 */
#include "support/TraceLine.h"

#include <atomic>

namespace qelvar {
namespace {

std::atomic<TTraceWriter> gWriter{nullptr};

}  // namespace

void TraceLine(std::string_view pText) {
  if (const TTraceWriter writer = gWriter.load()) writer(pText);
}

void SetTraceWriter(TTraceWriter pWriter) { gWriter = pWriter; }

}  // namespace qelvar
