/* A request through the fast system-call instruction, after one good trap. */
#include "unistd.h"

int main()
{
    put_string((char *)"before", 0xffffff, 0x000000);
    __asm__ volatile("mov $39, %%eax\n\tsyscall" ::: "rax", "rcx", "r11", "memory");
    for (;;)
        ;
}
