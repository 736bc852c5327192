// Returns with xmm15 changed, a register the x64 calling convention requires an export to keep.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER("pxor %xmm15, %xmm15\n\t")
