/* An instruction only the kernel may run. */
int main()
{
    __asm__ volatile("hlt");
    for (;;)
        ;
}
