#include "platform/Descriptor.h"

#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {

// Closed by the back end's one owner, so that close() follows one rule everywhere.
void TDescriptor::Reset() { TUniqueFd(static_cast<int>(Release())).Reset(); }

}  // namespace qelvar::platform
