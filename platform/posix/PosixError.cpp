/*
 * Turns errno values into message text and an error category, both through the standard generic
 * category.
 */
#include "platform/posix/PosixError.h"

namespace qelvar::platform {

std::string ErrnoText(int pError) { return std::generic_category().message(pError); }

}  // namespace qelvar::platform

namespace qelvar::platform {

const std::error_category& SystemErrorCategory() { return std::generic_category(); }

}  // namespace qelvar::platform
