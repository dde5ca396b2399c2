/* init.bin: one read+execute segment at 0x800000 whose first byte is main. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(main)

PHDRS
{
    text  PT_LOAD FLAGS(5);       /* R+X */
    stack PT_GNU_STACK FLAGS(6);  /* R+W, never X */
}

SECTIONS
{
    . = 0x800000;

    .text : {
        _text = .;
        *(.text .text.*)
        _etext = .;
    } :text

    /* init.bin has no data of any kind, so these ranges are empty and all
     * meet at _etext; they only mark where such data would stand. */
    .data : { _data = ABSOLUTE(.); *(.data .data.*) _edata = ABSOLUTE(.); } :text
    .rodata : {
        _rodata = ABSOLUTE(.);
        rodata_start_pa = ABSOLUTE(.);
        *(.rodata .rodata.*)
        _erodata = ABSOLUTE(.);
    } :text
    .bss : { _bss = ABSOLUTE(.); *(.bss .bss.*) *(COMMON) _ebss = ABSOLUTE(.); } :text
    _end = ABSOLUTE(.);

    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr)
        *(.note.gnu.property .note.gnu.build-id)
        *(.comment)
        *(.interp .dynamic .dynsym .dynstr)
    }
}
