#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "printer_app/devices/kernel_printer_device.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/scratch_directory.h"

// Which files the lpdev: scheme takes for printers, judged on real files and device nodes: the
// kernel's printer drivers' character devices, and FIFOs only where allowed; and which of them
// the device listing shows.

namespace {

using printer_app::printer_device_refusal;

// A device node of the test's own; false where the system does not let the test make one.
bool make_node(const std::string& path, unsigned major_number, unsigned minor_number)
{
    return mknod(path.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)) == 0;
}

std::string refusal_of(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(descriptor, 0) << path << ": " << strerror(errno);
    std::string refusal = printer_device_refusal(descriptor, path);
    close(descriptor);
    return refusal;
}

TEST(KernelDeviceKinds, OnlyThePrinterDriversDevicesAreTaken)
{
    const test_support::ScratchDirectory scratch;
    struct Node {
        const char* name;
        unsigned major_number, minor_number;
        bool printer;
    };
    // 180:96 is a USB device of another driver (hiddev's minors start there).
    const Node nodes[] = {{"usb-lp0", 180, 0, true},   {"parport-lp0", 6, 0, true}, {"parport-lp3", 6, 3, true},
                          {"usb-hid", 180, 96, false}, {"null", 1, 3, false},       {"ppdev", 99, 0, false}};
    for (const Node& node : nodes) {
        const std::string path = scratch / node.name;
        if (!make_node(path, node.major_number, node.minor_number))
            GTEST_SKIP() << "device nodes cannot be made here: " << strerror(errno);
        const std::string refusal = refusal_of(path);
        EXPECT_EQ(refusal.empty(), node.printer) << path << ": " << refusal;
        if (!node.printer) {
            EXPECT_NE(refusal.find("'" + path + "' is a character device of another driver (" +
                                   std::to_string(node.major_number) + ":" + std::to_string(node.minor_number) + ")"),
                      std::string::npos)
                << refusal;
        }
    }

    // A FIFO as the server's option says.
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(refusal_of(fifo).find("a FIFO"), std::string::npos);
    printer_app::allow_fifo_devices(true);
    EXPECT_EQ(refusal_of(fifo), "");
    printer_app::allow_fifo_devices(false);
    EXPECT_NE(refusal_of(fifo).find("a FIFO"), std::string::npos);
}

// The listing shows the printer drivers' devices that fit its pattern, and nothing else that does.
TEST(KernelDeviceKinds, TheListingShowsPrinterDevicesOnly)
{
    const test_support::ScratchDirectory scratch;
    if (!make_node(scratch / "lp0", 6, 0) || !make_node(scratch / "lp1", 1, 3) || !make_node(scratch / "lp2", 180, 1))
        GTEST_SKIP() << "device nodes cannot be made here: " << strerror(errno);
    ASSERT_EQ(mkfifo((scratch / "lp3").c_str(), 0600), 0);
    test_support::write_file(scratch / "lp4", {'x'});
    ASSERT_EQ(symlink("/dev/null", (scratch / "lp5").c_str()), 0);
    printer_app::allow_fifo_devices(true);  // even so: a FIFO is never listed
    std::vector<std::string> listed;
    const bool stopped = printer_app::list_printer_devices(
        (scratch / "lp[0-9]*").c_str(),
        [](const std::string& path, int, void* data) {
            static_cast<std::vector<std::string>*>(data)->push_back(path);
            return false;
        },
        &listed);
    printer_app::allow_fifo_devices(false);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(listed, (std::vector<std::string>{scratch / "lp0", scratch / "lp2"}));
}

TEST(KernelDeviceKinds, DeviceUrisRefusedBeforeAnyFileIsLookedAt)
{
    struct Case {
        const char* uri;
        const char* why;  // empty: not refused here
    };
    const Case cases[] = {
        {"file:///etc/shadow", "never to a file"},
        {"FILE:///etc/shadow", "never to a file"},
        {"file:/etc/shadow", "never to a file"},
        {"lpdev:///dev/../etc/shadow", "must be absolute and plain"},
        {"lpdev:///dev/%2E%2E/etc/shadow", "must be absolute and plain"},
        {"lpdev:///dev//lp0", "must be absolute and plain"},
        {"lpdev://elsewhere/dev/lp0", "a path on this machine"},
        {"lpdev://user@localhost/dev/lp0", "a path on this machine"},
        {"lpdev:///dev/usb/lp0", ""},
        {"lpdev://localhost/dev/lp0", ""},
        {"socket://127.0.0.1:9100", ""},
    };
    for (const Case& tried : cases) {
        const std::string refusal = printer_app::device_uri_refusal(tried.uri);
        if (tried.why[0] == '\0') {
            EXPECT_EQ(refusal, "") << tried.uri;
        } else {
            EXPECT_NE(refusal.find(std::string("'") + tried.uri + "' refused"), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(tried.why), std::string::npos) << refusal;
        }
    }
}

}  // namespace
