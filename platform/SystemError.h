#pragma once

#include <string>
#include <system_error>

namespace qelvar::platform {

// A failed call into the operating system: its error code and a text naming what was
// attempted; what() reads "<context>: <the system's reason>". The common shape of the
// platform's errors that carry a code; callers catch the derived classes, which keep the
// families apart (a file operation is not a process query).
class EOperatingSystemError : public std::system_error {
 public:
  EOperatingSystemError(int pCode, const std::string& pContext)
      : std::system_error(pCode, std::generic_category(), pContext) {}
  // An error code of the system's own family (the Windows error codes on Windows).
  EOperatingSystemError(int pCode, const std::error_category& pCategory, const std::string& pContext)
      : std::system_error(pCode, pCategory, pContext) {}
  // A refusal of the program's own where the system's text would say too little: `pReason`
  // takes the place of the system's reason ("not a regular file but a named pipe").
  EOperatingSystemError(int pCode, const std::string& pContext, const std::string& pReason)
      : EOperatingSystemError(pCode, std::generic_category(), pContext, pReason) {}
  // The same with an error code of the system's own family, so that it still compares equal to
  // the std::errc it stands for.
  EOperatingSystemError(int pCode, const std::error_category& pCategory, const std::string& pContext,
                        const std::string& pReason)
      : std::system_error(pCode, pCategory, pContext), fReason(pReason), fWhat(pContext + ": " + pReason) {}
  const char* what() const noexcept override { return fWhat.empty() ? std::system_error::what() : fWhat.c_str(); }
  int Code() const { return code().value(); }
  // The reason alone ("Permission denied").
  std::string Reason() const { return fReason.empty() ? code().message() : fReason; }

 private:
  std::string fReason;
  std::string fWhat;
};

// The family of the error codes that platform functions return by value (errno values on Linux,
// Windows error codes on Windows), for turning such a code into a text.
const std::error_category& SystemErrorCategory();

// A failed system call. Raised only where a caller asked for an error to be raised; most
// platform operations report failure by value.
class ESystemError : public EOperatingSystemError {
 public:
  using EOperatingSystemError::EOperatingSystemError;
};

}  // namespace qelvar::platform
