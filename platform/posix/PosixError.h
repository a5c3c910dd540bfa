#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include "platform/SystemError.h"

namespace qelvar::platform {

// The one place of the back end where an errno value becomes an error. Every error built here
// carries the code in the generic (errno) category and reads "<context>: <ErrnoText(code)>".

// The system's text for an errno value ("Permission denied").
std::string ErrnoText(int pError);

// The platform's error for a call that failed with `pError`; `pContext` names what was
// attempted and on what. TError is ESystemError, another class derived from
// EOperatingSystemError, or std::system_error where a public contract promises only that.
template <class TError = ESystemError>
TError PosixError(const std::string& pContext, int pError) {
  static_assert(std::is_base_of_v<EOperatingSystemError, TError> || std::is_same_v<TError, std::system_error>);
  if constexpr (std::is_same_v<TError, std::system_error>)
    return std::system_error(pError, std::generic_category(), pContext);
  else
    return TError(pError, pContext);
}

}  // namespace qelvar::platform
