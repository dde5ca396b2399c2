/* Transfers to and from memory the guest cannot use, then one good read:
 * the refused reads must leave the file where it was. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

extern "C" char _text[];

int main()
{
    char buf[64] = {0};
    int fd = open("data.txt", 0);

    read(fd, (void *)0x10, 16);
    read(fd, _text, 16);
    write(fd, (void *)0x10, 16);
    put_string((char *)0x10, 0xffffff, 0x000000);

    read(fd, buf, sizeof buf - 1);
    put_string(buf, 0xffffff, 0x000000);
    close(fd);
    for (;;)
        ;
}
