/* Sets r12-r15 and rbx to known values, makes one library call with them
 * live, and reports what it finds afterwards: r12-r15 are the gate's to keep,
 * rbx, rbp and rsp the kernel's. */
#include <stdint.h>

#include "libsystem/syscall.h"
#include "unistd.h"

int main()
{
    uint64_t r12, r13, r14, r15, rbx, rbp_before, rbp_after, rsp_before, rsp_after;

    /* In one asm statement, so that no compiled code between the loads and
     * the call can touch the registers. The call runs below a gap of 128
     * bytes, which keeps the red zone and the 16-byte alignment. */
    __asm__ volatile(
        "mov %%rbp, %[rbp_before]\n\t"
        "mov %%rsp, %[rsp_before]\n\t"
        "movabs $0x1212121212121212, %%r12\n\t"
        "movabs $0x1313131313131313, %%r13\n\t"
        "movabs $0x1414141414141414, %%r14\n\t"
        "movabs $0x1515151515151515, %%r15\n\t"
        "movabs $0x0b0b0b0b0b0b0b0b, %%rbx\n\t"
        "sub $128, %%rsp\n\t"
        "mov $-1, %%edi\n\t"
        "movabs $close, %%rax\n\t"
        "call *%%rax\n\t"
        "add $128, %%rsp\n\t"
        "mov %%r12, %[r12]\n\t"
        "mov %%r13, %[r13]\n\t"
        "mov %%r14, %[r14]\n\t"
        "mov %%r15, %[r15]\n\t"
        "mov %%rbx, %[rbx]\n\t"
        "mov %%rbp, %[rbp_after]\n\t"
        "mov %%rsp, %[rsp_after]\n\t"
        : [r12] "=m"(r12), [r13] "=m"(r13), [r14] "=m"(r14), [r15] "=m"(r15),
          [rbx] "=m"(rbx), [rbp_before] "=m"(rbp_before), [rbp_after] "=m"(rbp_after),
          [rsp_before] "=m"(rsp_before), [rsp_after] "=m"(rsp_after)
        :
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13",
          "r14", "r15", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
          "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc",
          "memory");

    syscall_invoke(0x7f, r12, r13, r14, r15, rbx, rbp_after - rbp_before,
                   rsp_after - rsp_before, 0);
    for (;;)
        ;
}
