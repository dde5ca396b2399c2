/* Traps for ever: a guest that keeps the kernel busy instead of the CPU. */
#include "unistd.h"

int main()
{
    for (;;)
        lseek(99, 0, 0);
}
