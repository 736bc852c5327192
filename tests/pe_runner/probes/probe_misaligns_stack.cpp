// Calls an import with 0x20 bytes of frame instead of 0x28: the import starts with its stack on
// a 16-byte boundary instead of 8 past one.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER(
    "sub $0x20, %rsp\n\t"
    "call *__imp_GetLastError(%rip)\n\t"
    "add $0x20, %rsp\n\t")
