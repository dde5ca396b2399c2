/* Hands each result on as an argument of the next call, so the words of the
 * next trap show how the library narrowed or kept the result before. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

int main()
{
    char buf[8] = {0};
    int fd = open("any", 0);
    close(fd);
    ssize_t count = read(fd, buf, 1);
    off_t offset = lseek(fd, count, 0);
    write(fd, buf, (size_t)offset);
    for (;;)
        ;
}
