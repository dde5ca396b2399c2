/* Opens the path that the file "path.txt" names, then reads it, shows what
 * it read and writes to it: when the open is refused, the handle it got is
 * no handle and nothing reaches the file. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

int main()
{
    char path[256] = {0};
    char buf[64] = {0};

    int list = open("path.txt", 0);
    read(list, path, sizeof path - 1);
    close(list);

    int fd = open(path, 0);
    read(fd, buf, sizeof buf - 1);
    put_string(buf, 0xffffff, 0x000000);
    lseek(fd, 0, 0);
    write(fd, "OVERWRITTEN", 11);
    close(fd);
    for (;;)
        ;
}
