// Touches the stack 64 KiB below the stack pointer without touching the pages between, past the
// guard page that commits the stack.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER("movq $0, -0x10000(%rsp)\n\t")
