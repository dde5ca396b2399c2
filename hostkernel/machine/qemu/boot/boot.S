/* The boot stub that QEMU loads with -kernel (multiboot). It serves nothing:
 * it takes the processor to long mode, enters the user image in ring 3 and
 * parks every interrupt and exception at a fixed address where the host has
 * a breakpoint. The host, not the stub, answers the image's traps.
 *
 * By the time boot_entry runs, the host has written the parameter block, the
 * page tables and the image (it stops here first, through the gdbstub). */
#include "layout.h"

#define MULTIBOOT_MAGIC 0x1badb002

#define CR0_PE (1 << 0)
#define CR0_MP (1 << 1)
#define CR0_EM (1 << 2)
#define CR0_TS (1 << 3)
#define CR0_NE (1 << 5)
#define CR0_WP (1 << 16)
#define CR0_PG (1 << 31)
#define CR4_PAE (1 << 5)
#define CR4_OSFXSR (1 << 9)
#define CR4_OSXMMEXCPT (1 << 10)
#define MSR_EFER 0xc0000080
#define EFER_LME (1 << 8)
#define EFER_NXE (1 << 11)

#define GATE_KERNEL 0x8e /* present, DPL 0, 64-bit interrupt gate */
#define GATE_USER 0xee   /* present, DPL 3, 64-bit interrupt gate */

        .section .boot, "awx"
        .code32

        /* Flags 0: QEMU loads the ELF by its program headers. */
        .long MULTIBOOT_MAGIC
        .long 0
        .long -MULTIBOOT_MAGIC
        .long BOOT_SIGNATURE

        .org BOOT_ENTRY - BOOT_BASE, 0xcc
        .globl boot_entry
boot_entry:
        jmp boot32

        .code64
        /* int 0x80 lands here with the user's registers untouched and the
         * interrupt frame at rsp. The host reads both, writes the result
         * registers, and resumes at trap_return: this loop never runs while
         * the host is attached. */
        .org BOOT_TRAP_ENTRY - BOOT_BASE, 0xcc
        .globl trap_entry
trap_entry:
        jmp trap_entry

        .org BOOT_TRAP_RETURN - BOOT_BASE, 0xcc
        .globl trap_return
trap_return:
        iretq

        /* Adds CR2 to the frame, since a gdbstub that did not report it
         * could not tell the faulting address otherwise; rax and the flags
         * come back unchanged, so the host still reads the user's values. */
        .org BOOT_FAULT_COMMON - BOOT_BASE, 0xcc
fault_common:
        push %rax
        mov %cr2, %rax
        xchg %rax, (%rsp)

        /* Frame at rsp: cr2, vector, error code, then what the processor
         * pushed (rip, cs, rflags, rsp, ss). A fault ends the run, so this
         * one never returns. */
        .org BOOT_FAULT_ENTRY - BOOT_BASE, 0x90
        .globl fault_entry
fault_entry:
        jmp fault_entry

        /* One stub of BOOT_VECTOR_SIZE bytes per exception vector, so the
         * IDT can be filled by arithmetic. Vectors without a processor error
         * code push a zero in its place to keep one frame layout. */
        .macro exception vector
        .balign BOOT_VECTOR_SIZE, 0xcc
        .if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
        .else
        pushq $0
        .endif
        pushq $\vector
        jmp fault_common
        .endm

        .org BOOT_VECTORS - BOOT_BASE, 0xcc
        .altmacro
        .set vector, 0
        .rept 32
        exception %vector
        .set vector, vector + 1
        .endr

        .balign BOOT_VECTOR_SIZE, 0xcc
other_vector:
        pushq $0
        pushq $BOOT_OTHER_VECTOR
        jmp fault_common

        .code32
boot32:
        cli
        lgdt gdt_pointer
        mov %cr4, %eax
        or $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
        mov %eax, %cr4
        mov BOOT_PARAMS + BOOT_PARAM_CR3, %eax
        mov %eax, %cr3
        /* No EFER.SCE: syscall from the image is an invalid opcode. */
        mov $MSR_EFER, %ecx
        rdmsr
        or $(EFER_LME | EFER_NXE), %eax
        wrmsr
        mov %cr0, %eax
        and $~(CR0_EM | CR0_TS), %eax
        or $(CR0_PG | CR0_PE | CR0_MP | CR0_NE | CR0_WP), %eax
        mov %eax, %cr0
        ljmp $BOOT_KERNEL_CS, $long_mode

        .code64
long_mode:
        mov $BOOT_KERNEL_DS, %eax
        mov %eax, %ss
        xor %eax, %eax
        mov %eax, %ds
        mov %eax, %es
        mov %eax, %fs
        mov %eax, %gs
        mov $BOOT_KERNEL_STACK_TOP, %esp
        fninit

        /* Symbols are reached through registers: a 32-bit object cannot
         * carry the sign-extended absolute addresses of 64-bit code. */

        /* The TSS descriptor's base, and rsp0 so that a trap from ring 3
         * always builds its frame at the same place. */
        mov $tss, %esi
        mov $gdt_tss, %edi
        mov %esi, %eax
        mov %ax, 2(%rdi)
        shr $16, %eax
        mov %al, 4(%rdi)
        mov %ah, 7(%rdi)
        movq $BOOT_KERNEL_STACK_TOP, 4(%rsi)
        movw $tss_end - tss, 102(%rsi)
        mov $BOOT_TSS, %eax
        ltr %ax

        /* Every vector gets a gate, the ones nobody should raise included:
         * a DPL 0 gate makes int n from ring 3 a general protection fault
         * instead of a jump into nowhere. Only 0x80 is open to ring 3. */
        mov $idt, %edi
        xor %ecx, %ecx
1:      mov $GATE_KERNEL, %edx
        cmp $32, %ecx
        jae 2f
        mov %ecx, %eax
        shl $4, %eax
        add $BOOT_VECTORS, %eax
        jmp 4f
2:      cmp $0x80, %ecx
        jne 3f
        mov $BOOT_TRAP_ENTRY, %eax
        mov $GATE_USER, %edx
        jmp 4f
3:      mov $other_vector, %eax
4:      mov %eax, %ebx
        and $0xffff, %ebx
        or $(BOOT_KERNEL_CS << 16), %ebx
        shl $40, %rdx
        or %rdx, %rbx
        mov %eax, %edx
        shr $16, %edx
        shl $48, %rdx
        or %rdx, %rbx
        mov %rbx, (%rdi)
        movq $0, 8(%rdi)
        add $16, %rdi
        inc %ecx
        cmp $256, %ecx
        jb 1b
        mov $idt_pointer, %eax
        lidt (%rax)

        /* A fresh stack for the image, whatever the firmware left there. */
        mov BOOT_PARAMS + BOOT_PARAM_STACK_BASE, %rdi
        mov BOOT_PARAMS + BOOT_PARAM_STACK_SIZE, %rcx
        shr $3, %rcx
        xor %eax, %eax
        cld
        rep stosq

        /* Enter main as if called: the return address 0 on top of the
         * stack, so that its ret faults at 0 where the host recognises it. */
        mov BOOT_PARAMS + BOOT_PARAM_USER_RSP, %rax
        movq $0, (%rax)
        pushq $BOOT_USER_DS
        push %rax
        pushq $0x2
        pushq $BOOT_USER_CS
        pushq BOOT_PARAMS + BOOT_PARAM_ENTRY

        xor %eax, %eax
        xor %ebx, %ebx
        xor %ecx, %ecx
        xor %edx, %edx
        xor %esi, %esi
        xor %edi, %edi
        xor %ebp, %ebp
        xor %r8d, %r8d
        xor %r9d, %r9d
        xor %r10d, %r10d
        xor %r11d, %r11d
        xor %r12d, %r12d
        xor %r13d, %r13d
        xor %r14d, %r14d
        xor %r15d, %r15d
        /* The iretq that returns from traps: the host stops there once to
         * see the image's first state, since a hypervisor may not report a
         * breakpoint in ring 3. */
        jmp trap_return

        .data
        .balign 16
gdt:
        .quad 0
        .quad 0x00af9a000000ffff /* 0x08 kernel code, 64-bit */
        .quad 0x00cf92000000ffff /* 0x10 kernel data */
        .quad 0x00cff2000000ffff /* 0x18 user data, DPL 3 */
        .quad 0x00affa000000ffff /* 0x20 user code, 64-bit, DPL 3 */
gdt_tss:
        .quad 0x0000890000000067 /* 0x28 available TSS; base set at run time */
        .quad 0
gdt_end:

gdt_pointer:
        .word gdt_end - gdt - 1
        .long gdt

        .balign 16
idt_pointer:
        .word 256 * 16 - 1
        .long idt
        .long 0

        .bss
        .balign 16
tss:
        .skip 104
tss_end:
        .balign 4096
idt:
        .skip 256 * 16
