// The cheapest process there is: no C library, no start files, no dynamic
// loader; it exits at its first instruction. Starting and reaping it is the
// floor that a whole hostkernel run is compared with.
extern "C" [[noreturn]] void _start()
{
    asm volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
    __builtin_unreachable();
}
