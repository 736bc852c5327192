// Returns with rbx changed, a register the x64 calling convention requires an export to keep.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER("xor %ebx, %ebx\n\t")
