/*
 * Forwards each call through syscall_invoke, with unused argument words set to zero and the
 * kernel's result returned without touching errno.
 */
#include "unistd.h"

#include "libsystem/syscall.h"

extern "C" int64_t put_string(char *str, uint64_t front_color, uint64_t bg_color)
{
    return syscall_invoke(SYSCALL_PUT_STRING, (uint64_t)str, front_color, bg_color, 0, 0, 0,
                          0, 0);
}

extern "C" int close(int fd)
{
    // The handle is sign-extended, so -1 reaches the kernel as 0xffffffffffffffff.
    return syscall_invoke(SYSCALL_CLOSE, (uint64_t)(int64_t)fd, 0, 0, 0, 0, 0, 0, 0);
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    return syscall_invoke(SYSCALL_READ, (uint64_t)(int64_t)fd, (uint64_t)buf, count, 0, 0, 0,
                          0, 0);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    return syscall_invoke(SYSCALL_WRITE, (uint64_t)(int64_t)fd, (uint64_t)buf, count, 0, 0,
                          0, 0, 0);
}

extern "C" off_t lseek(int fd, off_t offset, int whence)
{
    // A negative offset keeps its two's complement bits: -5 travels as 0xfffffffffffffffb.
    return syscall_invoke(SYSCALL_LSEEK, (uint64_t)(int64_t)fd, (uint64_t)offset,
                          (uint64_t)(int64_t)whence, 0, 0, 0, 0, 0);
}
