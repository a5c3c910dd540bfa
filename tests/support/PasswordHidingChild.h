#pragma once

namespace qelvar::testing {

// The support test program re-run as a child (main.cpp) that hides its password values as the
// service executable does, then prints its command line as a process listing reads it, one
// argument a line.
inline constexpr const char* kPasswordHidingChild = "--password-hiding-child";

}  // namespace qelvar::testing
