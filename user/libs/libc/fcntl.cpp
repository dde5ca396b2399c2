/*
 * Forwards open through the system call gate, narrowing the result to int.
 */
#include "fcntl.h"

#include "libsystem/syscall.h"

extern "C" int open(const char *path, int options, ...)
{
    return syscall_invoke(SYSCALL_OPEN, (uint64_t)path, (uint64_t)(int64_t)options, 0, 0, 0,
                          0, 0, 0);
}
