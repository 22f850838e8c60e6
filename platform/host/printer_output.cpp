#include "platform/host/printer_output.h"

#include <stdlib.h>

#include "common/console_print.h"
#include "platform/host/host_process.h"
#include "platform/host/platform_port_io.h"
#include "platform/posix/device_output.h"
#include "platform/posix/posix_raw_file.h"

namespace {

inline constexpr char PRINTER_OPEN_ERROR[] = "Printer Open Error [%s] %s\r\n";
inline constexpr char PRINTER_WRITE_ERROR[] = "Printer Write Error [%s] %s\r\n";
inline constexpr char PRINTER_IN_USE[] = "Printer In Use [%s] waiting for the job that has it\r\n";

const char* printer_path()
{
    const char* path = getenv(PRINTER_PATH_VARIABLE);
    return path != nullptr && path[0] != '\0' ? path : DEFAULT_PRINTER_PATH;
}

void say_waiting(const char* path, void*)
{
    console_print(ConsoleStream::ERROR, PRINTER_IN_USE, path);
}

// The printer output must never be the picture it prints.
bool is_the_bitmap(const struct stat& file)
{
    return raw_file_is(file);
}

DeviceOutput g_device;

DeviceOutput& output()
{
    if (g_device.path() == nullptr)
        g_device.name(printer_path(), DeviceOutput::Options{
                                          .waiting = say_waiting,
                                          .refuses = is_the_bitmap,
                                          .refusal_reason = "it is the bitmap being printed",
                                      });
    return g_device;
}

void report_failure(const DeviceOutput& device)
{
    const char* message = device.failure() == DeviceOutput::Failure::OPEN ? PRINTER_OPEN_ERROR : PRINTER_WRITE_ERROR;
    console_print(ConsoleStream::ERROR, message, device.path(), device.reason());
}

}  // namespace

void write_to_printer_output(const uint8_t* bytes, size_t count, void*)
{
    DeviceOutput& device = output();
    if (!device.write(bytes, count)) {
        report_failure(device);
        abandon_process(PRINTER_OUTPUT_FAILED);
    }
}

bool finish_printer_output()
{
    g_virtual_machine.flush_printer();
    DeviceOutput& device = output();
    if (device.close())
        return true;
    report_failure(device);
    return false;
}
