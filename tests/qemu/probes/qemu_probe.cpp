/* One image for the QEMU machine's odd cases: its first trap (service 100)
 * asks the host which case to run, so that a table of cases needs no table
 * of images. Each case ends in a stop of its own or in an idle loop. */
#include <stdint.h>

#include "libsystem/syscall.h"

enum {
    probe_which = 100,    /* the first trap: the result names the case */
    probe_echo = 101,     /* the host answers with registers of its choosing */
    probe_report = 102,   /* r8: the address of what the image saw */
};

__attribute__((noreturn)) static void idle()
{
    for (;;)
        ;
}

/* The registers after a trap, as the image sees them: rax, rcx, rdx, rsi,
 * rdi, r8-r15, then rbx, rbp and rsp after the trap and rsp before it. */
static void echo()
{
    uint64_t seen[18];
    __asm__ volatile(
        "push %%rbp\n\t"
        "mov $0x5151515151515151, %%rbp\n\t"
        "mov %%rsp, 17*8(%%rbx)\n\t"
        "mov %[number], %%eax\n\t"
        "int $0x80\n\t"
        "mov %%rax, 0*8(%%rbx)\n\t"
        "mov %%rcx, 1*8(%%rbx)\n\t"
        "mov %%rdx, 2*8(%%rbx)\n\t"
        "mov %%rsi, 3*8(%%rbx)\n\t"
        "mov %%rdi, 4*8(%%rbx)\n\t"
        "mov %%r8, 5*8(%%rbx)\n\t"
        "mov %%r9, 6*8(%%rbx)\n\t"
        "mov %%r10, 7*8(%%rbx)\n\t"
        "mov %%r11, 8*8(%%rbx)\n\t"
        "mov %%r12, 9*8(%%rbx)\n\t"
        "mov %%r13, 10*8(%%rbx)\n\t"
        "mov %%r14, 11*8(%%rbx)\n\t"
        "mov %%r15, 12*8(%%rbx)\n\t"
        "mov %%rbx, 13*8(%%rbx)\n\t"
        "mov %%rbp, 14*8(%%rbx)\n\t"
        "mov %%rsp, 15*8(%%rbx)\n\t"
        "pop %%rbp\n\t"
        "mov %%rsp, 16*8(%%rbx)\n\t"
        :
        : "b"(seen), [number] "i"(probe_echo)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
          "r15", "cc", "memory");
    syscall_invoke(probe_report, (uint64_t)seen, 0, 0, 0, 0, 0, 0, 0);
}

int main()
{
    switch (syscall_invoke(probe_which, 0, 0, 0, 0, 0, 0, 0, 0)) {
    case 1: /* a service number with its upper half set, and eight words */
        syscall_invoke(0xfedcba9876543210ull, 0x1111111111111111ull, 2, 3, 4, 5, 6, 7,
                       0x8888888888888888ull);
        break;
    case 2:
        echo();
        break;
    case 3: /* its own code */
        *(volatile uint8_t *)0x800000 = 1;
        break;
    case 4: /* code on the stack, which is not executable */
    {
        volatile uint8_t code[16] = {0xc3};
        ((void (*)())(uintptr_t)code)();
        break;
    }
    case 5: /* nothing there */
        (void)*(volatile uint8_t *)0x12345678;
        break;
    case 6: /* the boot stub's memory */
        (void)*(volatile uint8_t *)0x100000;
        break;
    case 7:
        return 7;
    case 8:
        __asm__ volatile("hlt");
        break;
    case 9:
        __asm__ volatile("int $0x81");
        break;
    case 10:
        __asm__ volatile("syscall" ::: "rcx", "r11");
        break;
    case 11:
        __asm__ volatile("sysenter");
        break;
    case 12:
        __asm__ volatile("int3");
        break;
    case 13:
        __asm__ volatile("ud2");
        break;
    case 14: /* divide by zero */
        __asm__ volatile("xor %%ecx, %%ecx\n\tdiv %%ecx" ::: "rax", "rcx", "rdx", "cc");
        break;
    case 15: /* registers and flags repeat, memory never does */
    {
        volatile uint64_t counter = 0;
        __asm__ volatile("1: addq $1, (%0)\n\tjmp 1b" : : "r"(&counter) : "memory", "cc");
        break;
    }
    case 16: /* general registers, flags and memory repeat; xmm0 never does */
        __asm__ volatile("pcmpeqd %%xmm1, %%xmm1\n\t"
                         "1: psubq %%xmm1, %%xmm0\n\tjmp 1b" ::: "xmm0", "xmm1");
        break;
    case 17: /* a loop of two states in memory alone: it idles */
    {
        volatile uint64_t toggle = 0;
        __asm__ volatile("1: notq (%0)\n\tjmp 1b" : : "r"(&toggle) : "memory");
        break;
    }
    }
    idle();
}
