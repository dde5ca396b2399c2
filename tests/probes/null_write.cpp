/* A store through a pointer into the unmapped first page. */
#include <stdint.h>

int main()
{
    *(volatile uint64_t *)0x10 = 1;
    for (;;)
        ;
}
