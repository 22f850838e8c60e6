# Builds VOLTENA.COM, a real-mode DOS program, with the host's GNU compiler: 16-bit code
# (32-bit operations behind size prefixes, so a 386 or later), freestanding, linked flat at 0x100
# by the program's own start-up file and linker script.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# min-pagesize=0: the program reads its own segment's fixed low addresses.
set(dos_code_flags "-m16 -march=i386 -ffreestanding -fno-pie -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fno-stack-protector --param=min-pagesize=0")
set(CMAKE_CXX_FLAGS_INIT "${dos_code_flags}")
set(CMAKE_ASM_FLAGS_INIT "-m16")
# -O2 with link-time optimisation (the build's Release default turns it on): the printed byte's
# path inlined whole, at about a third of the instructions of -Os and about its size; -O3 adds
# half again to the size for nothing measurable.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -fno-align-loops -fno-align-jumps -fno-align-labels -DNDEBUG" CACHE STRING "Flags of the optimised DOS program")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--build-id=none")
