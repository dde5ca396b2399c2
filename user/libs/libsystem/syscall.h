/* The one gate into the kernel: int 0x80 with a fixed register table.
 *
 *   rax = syscall_id   r8  = arg0   r9  = arg1   r10 = arg2   r11 = arg3
 *   r12 = arg4         r13 = arg5   r14 = arg6   r15 = arg7
 *
 * The kernel's result comes back in rax and is returned unchanged. */
#ifndef LIBSYSTEM_SYSCALL_H
#define LIBSYSTEM_SYSCALL_H

#include <stdint.h>

#define SYSCALL_PUT_STRING 1
#define SYSCALL_OPEN 2
#define SYSCALL_CLOSE 3
#define SYSCALL_READ 4
#define SYSCALL_WRITE 5
#define SYSCALL_LSEEK 6

#ifdef __cplusplus
extern "C" {
#endif

long syscall_invoke(uint64_t syscall_id, uint64_t arg0, uint64_t arg1, uint64_t arg2,
                    uint64_t arg3, uint64_t arg4, uint64_t arg5, uint64_t arg6,
                    uint64_t arg7);

#ifdef __cplusplus
}
#endif

#endif
