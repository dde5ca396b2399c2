/* The first program the kernel starts in user mode. The kernel enters main
 * directly: there is no start-up code, no data and no way to exit. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

int main()
{
    /* One byte more than a read asks for, so a full read stays terminated. */
    uint8_t buf[129] = {0};
    char string[8] = "333.txt";
    char tips_str[56] = "The first application 'init.bin' started successfully!\n";
    int fd;
    int i;

    put_string(tips_str, 0x00FF00, 0x000000);

    fd = open(string, 0);
    read(fd, buf, 128);
    put_string((char *)buf, 0xFF8000, 0x000000);

    lseek(fd, 0, 0);
    write(fd, tips_str, 55);
    lseek(fd, 0, 0);

    for (i = 0; i < 128; i++)
        buf[i] = 0;
    read(fd, buf, 128);
    put_string((char *)buf, 0xFFFF00, 0x000000);

    close(fd);

    while (1)
        ;
}
