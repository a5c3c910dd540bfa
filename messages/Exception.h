#pragma once

#include <stdexcept>
#include <string>

#include "messages/CallStack.h"

namespace qelvar {

// Base of the program's own exception classes. It records the call stack of the place that
// raised it, so that the long exception text of the message manager (WriteError with an
// exception) can show where an error began, not only where it was caught and reported.
// Derive from it for every exception class of the program.
class EZelException : public std::runtime_error {
 public:
  explicit EZelException(const std::string& pMessage);

  // The stack at construction, innermost frame first (the constructor's own frames left out).
  const TCallStack& CallStack() const { return fCallStack; }

 private:
  TCallStack fCallStack;
};

// A fault of the system-log writer (for example creating a log without a source name).
class EZelEventLogException : public EZelException {
 public:
  using EZelException::EZelException;
};

}  // namespace qelvar
