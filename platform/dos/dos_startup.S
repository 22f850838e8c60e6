/* Entry of the .COM program. DOS has set CS = DS = ES = SS to the program segment prefix and
   SP near the top of the segment. Written in 8086 code so that an older processor is told
   plainly that it cannot run the program, rather than crash on the 32-bit code that follows. */

    /* INT 21h functions in AH, with AL: write to a handle, and end with return code 1. */
    .set    DOS_WRITE_HANDLE, 0x4000
    .set    DOS_END_WITH_STATUS_1, 0x4C01

    .code16
    .section .text.entry, "ax"
    .globl _start
_start:
    cld
    pushf                           /* the flags as DOS gave them, back after the test */
    /* An 8086 or 80186 always sets FLAGS bits 12-15; an 80286 in real mode always clears them. */
    pushf
    pop     %ax
    and     $0x0FFF, %ax
    push    %ax
    popf
    pushf
    pop     %ax
    and     $0xF000, %ax
    cmp     $0xF000, %ax
    je      .Lno_386
    or      $0xF000, %ax
    push    %ax
    popf
    pushf
    pop     %ax
    popf
    test    $0xF000, %ax
    jz      .Lno_386

    /* The stack must clear the zeroed data with room to spare. */
    mov     %sp, %ax
    cmp     $__stack_floor, %ax
    jb      .Lno_memory

    /* Zeroed data, then 32-bit registers: the compiled code addresses through ESP. */
    mov     $__bss_start, %di
    mov     $__bss_end, %cx
    sub     %di, %cx
    xor     %al, %al
    rep stosb
    movzwl  %sp, %esp
    calll   dos_start

.Lno_386:
    mov     $.Lno_386_text, %dx
    mov     $.Lno_386_length, %cx
    jmp     .Lrefuse
.Lno_memory:
    mov     $.Lno_memory_text, %dx
    mov     $.Lno_memory_length, %cx
.Lrefuse:
    mov     $DOS_WRITE_HANDLE, %ax
    mov     $2, %bx
    int     $0x21
    mov     $DOS_END_WITH_STATUS_1, %ax
    int     $0x21

    .section .rodata.entry, "a"
.Lno_386_text:
    .ascii  "VOLTENA needs an 80386 or later processor\r\n"
    .set    .Lno_386_length, . - .Lno_386_text
.Lno_memory_text:
    .ascii  "VOLTENA needs more free memory\r\n"
    .set    .Lno_memory_length, . - .Lno_memory_text
