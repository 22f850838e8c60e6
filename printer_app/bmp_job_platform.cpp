#include "printer_app/bmp_job_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "port/platform/console.h"
#include "port/platform/keyboard.h"
#include "port/platform/raw_file.h"
#include "port/printer_port.h"

namespace printer_app {

namespace {

thread_local BmpJobPlatform* t_platform = nullptr;

inline constexpr uint8_t KEY_ESC = 27;

}  // namespace

BmpJobPlatformBinding::BmpJobPlatformBinding(BmpJobPlatform& platform)
{
    t_platform = &platform;
}

BmpJobPlatformBinding::~BmpJobPlatformBinding()
{
    if (t_platform != nullptr && t_platform->document >= 0)
        close(t_platform->document);
    t_platform = nullptr;
}

}  // namespace printer_app

using printer_app::t_platform;

void console_write(ConsoleStream stream, const char* text, size_t length)
{
    std::string& collected = stream == ConsoleStream::ERROR ? t_platform->error_text : t_platform->output_text;
    collected.append(text, length);
}

bool raw_file_open(const char* path)
{
    t_platform->document = open(path, O_RDONLY | O_CLOEXEC);
    return t_platform->document >= 0;
}

int32_t raw_file_read(uint8_t* destination, uint16_t count)
{
    for (;;) {
        const ssize_t got = read(t_platform->document, destination, count);
        if (got >= 0)
            return static_cast<int32_t>(got);
        if (errno != EINTR)
            return -1;
    }
}

bool raw_file_seek(FileOffset offset)
{
    if (offset > static_cast<FileOffset>(INT64_MAX))
        return false;
    return lseek(t_platform->document, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void raw_file_close()
{
    if (t_platform->document >= 0)
        close(t_platform->document);
    t_platform->document = -1;
}

// The job asks once per row; a cancelled job or a failed printer answers as ESC does.
bool key_waiting()
{
    return t_platform->stop && t_platform->stop();
}

uint8_t read_key()
{
    return printer_app::KEY_ESC;
}

// The application has no printer port: its bytes go to a PAPPL device, so the machine mode
// the job sets is never used and there is no port to find.
MachineMode g_machine_mode = MODE_PC98;
uint16_t g_lpt_base = 0;

void dosv_find_port() {}
