/*
 * Takes the parallel port's base from the BIOS data area, or a fixed fallback when that word is 0.
 */
#include "hardware/bios_data_area.h"
#include "hardware/pc_parallel_registers.h"
#include "platform/interfaces/port_io.h"
#include "port/printer_port.h"

void dosv_find_port()
{
    const uint16_t recorded = bios_data_word(bios::DATA_AREA_SEGMENT, bios::FIRST_PARALLEL_PORT_OFFSET);
    g_lpt_base = recorded != 0 ? recorded : pc_parallel::FALLBACK_BASE;
}
