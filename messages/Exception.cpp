#include "messages/Exception.h"

namespace qelvar {

// Out of line on purpose: the constructor is then exactly one frame, the one left out.
EZelException::EZelException(const std::string& pMessage)
    : std::runtime_error(pMessage), fCallStack(TCallStack::Capture(1)) {}

}  // namespace qelvar
