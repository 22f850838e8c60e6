#pragma once

// The two kinds of machine the program drives. The numbers are part of the program's contract:
// any value other than MODE_DOSV is served by the PC-98 routine.
enum MachineMode : unsigned char {
    MODE_DOSV = 0,  // IBM PC/AT compatible under DOS/V: parallel port found through the BIOS
    MODE_PC98 = 1,  // PC-98: printer interface at fixed I/O ports
};
