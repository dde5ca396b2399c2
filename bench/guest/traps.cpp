/* Makes TRAPS cheap traps through the real gate, then idles. */
#include <stdint.h>

#include "unistd.h"

int main()
{
    for (long i = 0; i < TRAPS; i++) {
        /* A wrong answer must not pass for a fast one: fault instead. */
        if (lseek(99, 0, 0) != -9 /* EBADF */)
            *(volatile char *)0 = 0;
    }
    for (;;)
        ;
}
