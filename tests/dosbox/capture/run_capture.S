/* RUNCAP.COM: runs one program with its standard output and standard error in files and keeps
   its return code, for a DOS shell that redirects standard output only and never shows a
   program's return code.

       RUNCAP STEM PROGRAM [ARGUMENTS]

   STEM is a file name without extension (a path may lead it); PROGRAM is the full file name of
   the program, extension included, since EXEC searches nowhere. RUNCAP creates STEM.OUT and
   STEM.ERR, makes them handles 1 and 2, runs PROGRAM with " ARGUMENTS" as its command tail and
   a copy of RUNCAP's own environment, puts its own handles back and writes the return code to
   STEM.RC in decimal: "0" to "255", or "exec error N" with the DOS error code when the program
   could not be run. RUNCAP ends with the program's return code, or 255 when it failed itself.

   8086 code throughout, small enough to read in one go. */

    .code16
    .arch i8086,jumps               /* long conditional jumps as an 8086 has them */

    .set STANDARD_OUTPUT, 1
    .set STANDARD_ERROR, 2
    .set TAIL_LENGTH, 0x80          /* in the program segment prefix: the command tail's length */
    .set TAIL_TEXT, 0x81            /* and its text, ended by a CR */
    .set TAIL_CAPACITY, 126         /* characters before the CR */
    .set BLANK, 0x20
    .set TAB, 0x09
    .set CR, 0x0D
    .set OWN_FAILURE, 255

    .section .text.entry, "ax"
    .globl _start
_start:
    cld
    /* Everything lives in the one segment DOS gave: CS = DS = ES = SS. The stack moves to the
       reserve above the zeroed data, below the end of the memory kept. */
    mov     $__stack_floor, %sp
    and     $0xFFFE, %sp
    mov     $__bss_start, %di
    mov     $__bss_end, %cx
    sub     %di, %cx
    xor     %al, %al
    rep stosb

    /* A .COM owns all free memory: EXEC needs some back for the program it loads. */
    mov     $__stack_floor, %bx
    add     $15, %bx
    mov     $4, %cl
    shr     %cl, %bx
    mov     $0x4A, %ah              /* resize the block at ES to BX paragraphs */
    int     $0x21
    jc      .Lfail_memory

    /* The command tail: its length is not trusted to stop at the CR. */
    mov     TAIL_LENGTH, %cl
    xor     %ch, %ch
    cmp     $TAIL_CAPACITY, %cx
    jbe     1f
    mov     $TAIL_CAPACITY, %cx
1:  mov     $TAIL_TEXT, %si
    mov     %si, %bx
    add     %cx, %bx
    movb    $CR, (%bx)

    call    skip_blanks
    mov     $stem, %di
    call    copy_word
    cmp     $stem, %di
    je      .Lfail_usage
    mov     %di, stem_end
    call    skip_blanks
    mov     $program, %di
    call    copy_word
    cmp     $program, %di
    je      .Lfail_usage
    movb    $0, (%di)

    /* The rest, from the blank after the program's name through the CR, is the program's tail. */
    mov     $child_tail + 1, %di
    xor     %cx, %cx
1:  mov     (%si), %al
    mov     %al, (%di)
    cmp     $CR, %al
    je      2f
    inc     %si
    inc     %di
    inc     %cx
    jmp     1b
2:  mov     %cl, child_tail

    mov     $output_extension, %si
    call    create_stem_file
    jc      .Lfail_create
    mov     %ax, output_handle
    mov     $error_extension, %si
    call    create_stem_file
    jc      .Lfail_create
    mov     %ax, error_handle

    /* Keep RUNCAP's own handles 1 and 2, then point them at the files. */
    mov     $STANDARD_OUTPUT, %bx
    mov     $0x45, %ah              /* duplicate handle BX */
    int     $0x21
    jc      .Lfail_handles
    mov     %ax, saved_output
    mov     $STANDARD_ERROR, %bx
    mov     $0x45, %ah
    int     $0x21
    jc      .Lfail_handles
    mov     %ax, saved_error
    mov     output_handle, %bx
    mov     $STANDARD_OUTPUT, %cx
    mov     $0x46, %ah              /* make handle CX refer to BX's file */
    int     $0x21
    jc      .Lfail_handles
    mov     error_handle, %bx
    mov     $STANDARD_ERROR, %cx
    mov     $0x46, %ah
    int     $0x21
    jc      .Lfail_handles
    mov     output_handle, %bx
    call    close_handle
    mov     error_handle, %bx
    call    close_handle

    /* EXEC may return with any register changed, SS and SP included. */
    mov     %cs, %ax
    mov     %ax, tail_segment
    mov     %ax, first_fcb_segment
    mov     %ax, second_fcb_segment
    mov     %sp, saved_stack
    mov     $program, %dx
    mov     $exec_parameters, %bx
    mov     $0x4B00, %ax            /* load and run the program at DS:DX */
    int     $0x21
    cli
    mov     %cs, %bx
    mov     %bx, %ss
    mov     %cs:saved_stack, %sp
    sti
    mov     %bx, %ds
    mov     %bx, %es
    cld
    jnc     1f
    mov     %ax, exec_error
    movb    $1, exec_failed
    jmp     2f
1:  mov     $0x4D, %ah              /* the ended program's return code, in AL */
    int     $0x21
    xor     %ah, %ah
    mov     %ax, return_code

    /* Back to RUNCAP's own handles before anything more is written. */
2:  mov     saved_output, %bx
    mov     $STANDARD_OUTPUT, %cx
    mov     $0x46, %ah
    int     $0x21
    mov     saved_output, %bx
    call    close_handle
    mov     saved_error, %bx
    mov     $STANDARD_ERROR, %cx
    mov     $0x46, %ah
    int     $0x21
    mov     saved_error, %bx
    call    close_handle

    /* STEM.RC: the return code, or why there is none. */
    mov     $number_end, %di
    mov     return_code, %ax
    cmpb    $0, exec_failed
    je      1f
    mov     exec_error, %ax
1:  call    to_decimal
    cmpb    $0, exec_failed
    je      1f
    sub     $exec_error_text_length, %di
    mov     %di, %bx
    mov     $exec_error_text, %si
    mov     $exec_error_text_length, %cx
2:  lodsb
    mov     %al, (%bx)
    inc     %bx
    loop    2b
1:  mov     %di, %bp                /* the text runs from here to number_end */
    mov     $code_extension, %si
    call    create_stem_file
    jc      .Lfail_create
    mov     %ax, %bx
    mov     %bp, %dx
    mov     $number_end, %cx
    sub     %dx, %cx
    mov     $0x40, %ah              /* write CX bytes from DS:DX to handle BX */
    int     $0x21
    call    close_handle

    mov     return_code, %ax
    cmpb    $0, exec_failed
    je      1f
    mov     $OWN_FAILURE, %al
1:  mov     $0x4C, %ah
    int     $0x21

.Lfail_memory:
    mov     $memory_text, %dx
    mov     $memory_text_length, %cx
    jmp     .Lfail
.Lfail_usage:
    mov     $usage_text, %dx
    mov     $usage_text_length, %cx
    jmp     .Lfail
.Lfail_handles:
    mov     $handles_text, %dx
    mov     $handles_text_length, %cx
    jmp     .Lfail
.Lfail_create:
    mov     $create_text, %dx
    mov     $create_text_length, %cx
.Lfail:
    mov     $STANDARD_ERROR, %bx
    mov     $0x40, %ah
    int     $0x21
    mov     $0x4C00 + OWN_FAILURE, %ax
    int     $0x21

/* SI past blanks and tabs. */
skip_blanks:
    mov     (%si), %al
    cmp     $BLANK, %al
    je      1f
    cmp     $TAB, %al
    jne     2f
1:  inc     %si
    jmp     skip_blanks
2:  ret

/* One word from SI to DI, up to a blank, a tab or the CR; both end past it. The buffers hold a
   whole command tail, so no word can overrun them. */
copy_word:
    mov     (%si), %al
    cmp     $BLANK, %al
    je      1f
    cmp     $TAB, %al
    je      1f
    cmp     $CR, %al
    je      1f
    mov     %al, (%di)
    inc     %si
    inc     %di
    jmp     copy_word
1:  ret

/* Creates (or empties) the stem's file with the extension at SI, four bytes and a zero byte.
   The handle in AX; carry set when DOS refused. */
create_stem_file:
    mov     stem_end, %di
    mov     $5, %cx
    rep movsb
    xor     %cx, %cx                /* no attributes */
    mov     $stem, %dx
    mov     $0x3C, %ah
    int     $0x21
    ret

close_handle:
    mov     $0x3E, %ah
    int     $0x21
    ret

/* AX in decimal, written backwards to end at DI; DI ends on the first digit. */
to_decimal:
    mov     $10, %bx
1:  xor     %dx, %dx
    div     %bx
    add     $0x30, %dl
    dec     %di
    mov     %dl, (%di)
    test    %ax, %ax
    jnz     1b
    ret

    .section .rodata, "a"
output_extension:
    .asciz  ".OUT"
error_extension:
    .asciz  ".ERR"
code_extension:
    .asciz  ".RC\0"
exec_error_text:
    .ascii  "exec error "
    .set    exec_error_text_length, . - exec_error_text
usage_text:
    .ascii  "usage: RUNCAP STEM PROGRAM [ARGUMENTS]\r\n"
    .set    usage_text_length, . - usage_text
memory_text:
    .ascii  "RUNCAP cannot free memory for the program\r\n"
    .set    memory_text_length, . - memory_text
handles_text:
    .ascii  "RUNCAP cannot redirect its handles\r\n"
    .set    handles_text_length, . - handles_text
create_text:
    .ascii  "RUNCAP cannot create its output files\r\n"
    .set    create_text_length, . - create_text

    .section .data, "aw"
    .balign 2
/* EXEC's parameter block; the segments are filled in at run time. */
exec_parameters:
    .word   0                       /* environment: a copy of RUNCAP's own */
    .word   child_tail
tail_segment:
    .word   0
    .word   blank_fcb
first_fcb_segment:
    .word   0
    .word   blank_fcb
second_fcb_segment:
    .word   0
/* The file control blocks DOS copies into the program's prefix: no drive, a blank name. */
blank_fcb:
    .byte   0
    .ascii  "           "
    .fill   25, 1, 0

    .section .bss, "aw", @nobits
    .balign 2
saved_stack:        .skip 2
stem_end:           .skip 2
output_handle:      .skip 2
error_handle:       .skip 2
saved_output:       .skip 2
saved_error:        .skip 2
return_code:        .skip 2
exec_error:         .skip 2
exec_failed:        .skip 1
stem:               .skip TAIL_CAPACITY + 6
program:            .skip TAIL_CAPACITY + 2
child_tail:         .skip TAIL_CAPACITY + 2
number_text:        .skip 24
number_end:
