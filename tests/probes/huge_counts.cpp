/* Counts far beyond any buffer: each transfer must end at the end of the
 * file or of the guest's memory. */
#include <stdint.h>

#include "fcntl.h"
#include "unistd.h"

extern "C" char _text[];

int main()
{
    char buf[64] = {0};
    int fd = open("data.txt", 0);

    read(fd, buf, 0x8000000000000000);
    lseek(fd, 0, 0);
    read(fd, buf, ~(size_t)0);
    /* The image's own code up to the end of its last page. */
    write(fd, _text, ~(size_t)0);
    close(fd);
    for (;;)
        ;
}
