/* A .COM program: one flat image loaded at offset 0x100 of its segment, which it shares with
   its program segment prefix, its zeroed data and its stack. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_RESERVE = 0x1000;

SECTIONS
{
    . = 0x100;
    .text : { *(.text.entry) *(.text .text.*) }
    .rodata : { *(.rodata.entry) *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    }
    __stack_floor = __bss_end + STACK_RESERVE;
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note .note.*) }
}

/* Nothing runs before dos_start: the program has no constructors to call. */
ASSERT(SIZEOF(.init_array) == 0, "the DOS program cannot run static constructors")
ASSERT(__stack_floor <= 0xFFF0, "the program, its data and its stack must fit one 64 KiB segment")
