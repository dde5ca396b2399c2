/* The stub as one loadable segment at BOOT_BASE, as a 32-bit ELF because
 * QEMU's multiboot loader takes no other; its long-mode code rides along. */
#include "layout.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_entry)

PHDRS
{
    boot PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = BOOT_BASE;
    .boot : { *(.boot) } :boot
    .data : { *(.data) } :boot
    .bss : { *(.bss) *(COMMON) } :boot
    ASSERT(. <= BOOT_LIMIT, "the boot stub overlaps the parameter block")

    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
