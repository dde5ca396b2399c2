/* A second user program, in C, built only from the installed sysroot. */
#include <stdint.h>

#include <fcntl.h>
#include <libsystem/syscall.h>
#include <sys/types.h>
#include <unistd.h>

int main(void)
{
    char text[8] = "hello\n";
    char path[8] = "out.txt";
    int fd = open(path, 0);
    ssize_t written = write(fd, text, 6);
    off_t at = lseek(fd, 0, 0);
    put_string(text, 0x00FF00, 0x000000);
    syscall_invoke(SYSCALL_CLOSE, (uint64_t)(int64_t)fd, 0, 0, 0, 0, 0, 0, 0);
    (void)written;
    (void)at;
    for (;;)
        ;
}
