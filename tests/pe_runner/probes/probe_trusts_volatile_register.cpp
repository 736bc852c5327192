// Points r10 at its frame's own slot and writes through it after an import, as if the import
// had kept the volatile register.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER(
    "sub $0x28, %rsp\n\t"
    "lea 0x20(%rsp), %r10\n\t"
    "call *__imp_GetLastError(%rip)\n\t"
    "movl %eax, (%r10)\n\t"
    "add $0x28, %rsp\n\t")
