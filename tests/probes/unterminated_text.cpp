/* Fills the stack above main's frame up to its unmapped end with the bytes
 * of "fill.txt" (no NUL among them), then shows that text: it runs into
 * memory that cannot be read before any NUL. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

int main()
{
    /* Above the saved rbp and the return address: nothing main needs. */
    char *top = (char *)__builtin_frame_address(0) + 16;
    int fd = open("fill.txt", 0);
    read(fd, top, 0x100000);
    put_string(top, 0xffffff, 0x000000);
    put_string((char *)"done", 0xffffff, 0x000000);
    close(fd);
    for (;;)
        ;
}
