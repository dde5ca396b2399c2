/* A software interrupt on a vector other than the kernel's gate. */
int main()
{
    __asm__ volatile("int $0x81");
    for (;;)
        ;
}
