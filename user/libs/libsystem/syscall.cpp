#include "syscall.h"

extern "C" long syscall_invoke(uint64_t syscall_id, uint64_t arg0, uint64_t arg1,
                               uint64_t arg2, uint64_t arg3, uint64_t arg4,
                               uint64_t arg5, uint64_t arg6, uint64_t arg7)
{
    long err_code;

    register uint64_t r8 __asm__("r8") = arg0;
    register uint64_t r9 __asm__("r9") = arg1;
    register uint64_t r10 __asm__("r10") = arg2;
    register uint64_t r11 __asm__("r11") = arg3;
    register uint64_t r12 __asm__("r12") = arg4;
    register uint64_t r13 __asm__("r13") = arg5;
    register uint64_t r14 __asm__("r14") = arg6;
    register uint64_t r15 __asm__("r15") = arg7;

    /* The kernel may change every register but rbx, rbp and rsp. Naming
     * r12-r15 as outputs makes the compiler save them in the prologue and
     * restore them in the epilogue, so callers find them as they left them. */
    __asm__ volatile("int $0x80"
                     : "=a"(err_code), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11),
                       "+r"(r12), "+r"(r13), "+r"(r14), "+r"(r15)
                     : "0"(syscall_id)
                     : "rcx", "rdx", "rsi", "rdi", "cc", "memory");

    return err_code;
}
