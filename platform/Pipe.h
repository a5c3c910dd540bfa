#pragma once

#include <cstddef>
#include <string_view>

#include "platform/Descriptor.h"

namespace qelvar::platform {

// Plain blocking reads and writes on the pipe ends that Spawn hands out (a child's standard
// input, output, error). One thread per descriptor at a time.

// Writes all of pBytes, waiting as long as the reader takes. 0, or the system's error code: the
// reader has gone (the pipe is broken), or another failure. Never raises a signal.
int WriteToPipe(const TDescriptor& pPipe, std::string_view pBytes);

// Waits for bytes and reads what is there, at most pSize: their number, 0 when the writer has
// closed its end (or the pipe broke), -1 on another failure.
long ReadFromPipe(const TDescriptor& pPipe, char* pBuffer, std::size_t pSize);

}  // namespace qelvar::platform
