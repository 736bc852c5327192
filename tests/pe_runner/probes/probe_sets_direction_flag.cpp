// Returns with the direction flag set, which the x64 calling convention requires clear.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER("std\n\t")
