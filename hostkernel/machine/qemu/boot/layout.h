/* Where the boot stub and the host meet in the guest's physical memory, which
 * the stub maps one to one. Both the stub's assembly and the host include
 * this, so it holds macros only.
 *
 *   0x100000  the stub: multiboot header, entry points, vectors, GDT, IDT, TSS
 *   0x200000  the parameter block the host writes before the stub runs
 *   0x201000  the kernel stack (interrupt frames land at its top)
 *   0x210000  the page tables, built and written by the host
 *
 * Nothing below 0x100000 is mapped, so a jump to 0 faults. */
#ifndef HOSTKERNEL_QEMU_BOOT_LAYOUT_H
#define HOSTKERNEL_QEMU_BOOT_LAYOUT_H

#define BOOT_BASE 0x100000
#define BOOT_LIMIT 0x200000

/* A word right after the multiboot header that names this layout: a stub
 * built from another version of this file is refused, not misdriven. Bump
 * it with any change below. */
#define BOOT_SIGNATURE_ADDRESS (BOOT_BASE + 12)
#define BOOT_SIGNATURE 0x31716b68 /* "hkq1" */

/* Fixed addresses inside the stub, so the host can set breakpoints and
 * redirect rip without reading the stub's symbol table. */
#define BOOT_ENTRY (BOOT_BASE + 0x10)
#define BOOT_TRAP_ENTRY (BOOT_BASE + 0x20)
#define BOOT_TRAP_RETURN (BOOT_BASE + 0x28)
#define BOOT_FAULT_COMMON (BOOT_BASE + 0x30)
#define BOOT_FAULT_ENTRY (BOOT_BASE + 0x40)
#define BOOT_VECTORS (BOOT_BASE + 0x100)
#define BOOT_VECTOR_SIZE 16

#define BOOT_SCRATCH 0x200000
#define BOOT_PARAMS 0x200000
#define BOOT_KERNEL_STACK_TOP 0x208000
#define BOOT_PAGE_TABLES 0x210000
#define BOOT_SCRATCH_END 0x280000

/* The parameter block: 64-bit words at these offsets. */
#define BOOT_PARAM_CR3 0
#define BOOT_PARAM_ENTRY 8
#define BOOT_PARAM_USER_RSP 16
#define BOOT_PARAM_STACK_BASE 24
#define BOOT_PARAM_STACK_SIZE 32
#define BOOT_PARAMS_SIZE 40

/* GDT selectors. */
#define BOOT_KERNEL_CS 0x08
#define BOOT_KERNEL_DS 0x10
#define BOOT_USER_DS 0x1b
#define BOOT_USER_CS 0x23
#define BOOT_TSS 0x28

/* The vector number the stub reports for an interrupt outside 0-31 and 0x80. */
#define BOOT_OTHER_VECTOR 256

#endif
