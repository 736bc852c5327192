// Reading compiled resource (.res) images: bare .res files and the .rsrc section of a host
// library. Internal to platform/.
#pragma once

#include "platform/images/byte_view.h"
#include "platform/images/resource_index.h"

namespace host {

// True when image begins as a .res image does: with the empty 32-byte record that marks the
// 32-bit format.
bool IsResImage(const ByteView& image);

// Adds every resource of the .res image to index. False when a record passes the end of the
// image or its header is malformed; index is then incomplete and must not be used.
bool ReadResImage(const ByteView& image, ResourceIndex* index);

}  // namespace host
