// Reading the resources of Windows PE images (PE32 and PE32+) from their file bytes. Internal to
// platform/.
#pragma once

#include "platform/images/byte_view.h"
#include "platform/images/resource_index.h"

namespace host {

// True when file begins as a PE image does: "MZ", and at the offset that the DOS header names,
// the signature "PE\0\0".
bool IsPeImage(const ByteView& file);

// Adds every resource of the PE image file to index: those of the resource directory that data
// directory entry 2 names, their addresses mapped to file offsets through the section table.
// An image without that entry has no resources. False when a header, directory, name or
// resource passes the end of the file or of its section, when a directory is reached twice (a
// cycle or a shared subtree), or when the tree is not three levels of type, name and language;
// index is then incomplete and must not be used.
bool ReadPeResources(const ByteView& file, ResourceIndex* index);

}  // namespace host
