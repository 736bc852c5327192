// Keeps a pointer in the home area it gives an import, and writes through it after the import,
// as if the callee had left its home area alone.
#include "probe_support.h"

PROBE_ASSEMBLY_REGISTER_SERVER(
    "sub $0x28, %rsp\n\t"
    "lea 0x20(%rsp), %rax\n\t"
    "mov %rax, (%rsp)\n\t"
    "call *__imp_GetLastError(%rip)\n\t"
    "mov (%rsp), %rcx\n\t"
    "movl %eax, (%rcx)\n\t"
    "add $0x28, %rsp\n\t")
