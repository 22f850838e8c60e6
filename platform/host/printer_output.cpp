/*
 * Carries printed bytes to a file or device through one shared DeviceOutput, which is named on
 * first use and opened by the first write. Writing and finishing both turn its failure into a
 * console message and a false result. A failure sticks: later writes fail without reopening, and
 * finishing reports it again.
 */
#include "platform/host/printer_output.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "platform/host/platform_port_io.h"
#include "platform/interfaces/console.h"
#include "platform/posix/device_output.h"
#include "platform/posix/posix_raw_file.h"

namespace {

// The platform stands below the program's text formatter: its messages are put together from
// their parts.
void say(std::initializer_list<const char*> parts)
{
    for (const char* part : parts)
        console_write(ConsoleStream::ERROR, part, strlen(part));
}

const char* printer_path()
{
    const char* path = getenv(PRINTER_PATH_VARIABLE);
    return path != nullptr && path[0] != '\0' ? path : DEFAULT_PRINTER_PATH;
}

void say_waiting(const char* path, void*)
{
    say({"Printer In Use [", path, "] waiting for the job that has it\r\n"});
}

// The printer output must never be the picture it prints.
bool is_the_bitmap(const struct stat& file)
{
    return raw_file_is(file);
}

DeviceOutput g_device;

DeviceOutput& output()
{
    // The path is null only until the device is named here, so the environment is read once. The
    // pointer from getenv is kept, not copied, so that variable must not change afterwards.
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
    const char* what = device.failure() == DeviceOutput::Failure::OPEN ? "Printer Open Error [" : "Printer Write Error [";
    say({what, device.path(), "] ", device.reason(), "\r\n"});
}

}  // namespace

bool write_to_printer_output(const uint8_t* bytes, size_t count)
{
    DeviceOutput& device = output();
    if (device.write(bytes, count))
        return true;
    report_failure(device);
    return false;
}

bool finish_printer_output()
{
    // Must come before the close: a later write would reopen the output and empty a regular file.
    g_virtual_machine.flush_printer();
    DeviceOutput& device = output();
    if (device.close())
        return true;
    report_failure(device);
    return false;
}
