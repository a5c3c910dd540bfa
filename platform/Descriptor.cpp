/*
 * Move assignment closes this descriptor first, then takes over the other's kind and descriptor,
 * leaving the other invalid.
 */
#include "platform/Descriptor.h"

namespace qelvar::platform {

TDescriptor& TDescriptor::operator=(TDescriptor&& pOther) noexcept {
  if (this != &pOther) {
    Reset();
    fKind = pOther.fKind;
    fNative = pOther.Release();
  }
  return *this;
}

}  // namespace qelvar::platform
