#pragma once

#include <string_view>

namespace qelvar {

// A line for the start-up trace from code below the message manager (the protocol client, say).
// The trace itself lives above (messages/Debug.h) and hands its writer in when it is created;
// before that, and in programs that have no trace (qelvar-client), the line goes nowhere. Any
// thread.
void TraceLine(std::string_view pText);

// Where TraceLine's lines go; nullptr drops them. Set by the trace when it is created.
using TTraceWriter = void (*)(std::string_view pText);
void SetTraceWriter(TTraceWriter pWriter);

}  // namespace qelvar
