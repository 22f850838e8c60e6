#include "printer_app/devices/socket_device.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "printer_app/devices/device_deadline.h"

// PAPPL's own device schemes, exported by libpappl 1.3.1 though not declared in its headers.
// PAPPL calls them itself only when no scheme at all is registered yet, so once the program's
// socket scheme is in they are brought in here: the program keeps every scheme it had before.
extern "C" void _papplDeviceAddNetworkSchemes(void);
extern "C" void _papplDeviceAddUSBScheme(void);

namespace printer_app {

namespace {

using Clock = std::chrono::steady_clock;

// The AppSocket port, as PAPPL and every print system default to it.
constexpr int APPSOCKET_PORT = 9100;
// A job's connection is given this long at most (job_connect_limit). PAPPL tries again every 5 s
// meanwhile, the printer shown offline.
constexpr std::chrono::seconds CONNECT_LIMIT{3};
constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{100};
// PAPPL's socket device waits this long for a status reply; so does this one.
constexpr std::chrono::seconds READ_TIMEOUT{10};

struct SocketDevice {
    std::string host;
    int port = APPSOCKET_PORT;
    int descriptor = -1;
    WriteGate gate;
};

thread_local pappl_job_t* t_job = nullptr;
thread_local bool t_connecting_for_a_job = false;
// Set while the program has PAPPL let go of a connection it left open: the open it asks for
// then is refused, and PAPPL forgets the device it had.
thread_local bool t_refusing_open = false;
thread_local bool t_refused_open = false;

std::mutex g_lock;
// The network devices a job opened and that are open now, with the job's printer.
std::map<pappl_device_t*, pappl_printer_t*> g_open;

// Connects to one address within the deadline; the descriptor, or -1 with error set. A job
// cancelled meanwhile ends the wait (ECANCELED).
int connect_within(const http_addr_t& address, Clock::time_point deadline, WriteGate& gate, int& error)
{
    const int descriptor = socket(httpAddrFamily(const_cast<http_addr_t*>(&address)),
                                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        error = errno;
        return -1;
    }
    int result = connect(descriptor, &address.addr, static_cast<socklen_t>(httpAddrLength(&address)));
    if (result != 0 && errno == EINPROGRESS) {
        for (;;) {
            if (t_job != nullptr && papplJobIsCanceled(t_job)) {
                error = ECANCELED;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                error = ETIMEDOUT;
                break;
            }
            const auto slice = std::min<Clock::duration>(deadline - now, CANCEL_CHECK_INTERVAL);
            if (gate.wait_writable(descriptor, now + slice) != WriteGate::Outcome::WRITTEN)
                continue;
            int failure = 0;
            socklen_t length = sizeof failure;
            if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
                failure = errno;
            if (failure == 0)
                return descriptor;
            error = failure;
            break;
        }
    } else if (result == 0) {
        return descriptor;
    } else {
        error = errno;
    }
    close(descriptor);
    return -1;
}

bool open_socket(pappl_device_t* device, const char* device_uri, const char*)
{
    if (refuse_open_letting_go())
        return false;
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
        host[0] == '\0') {
        papplDeviceError(device, "Bad device URI '%s'.", device_uri);
        return false;
    }
    auto* socket_device = new SocketDevice;
    socket_device->host = host;
    socket_device->port = port > 0 ? port : APPSOCKET_PORT;
    const std::string port_text = std::to_string(socket_device->port);
    http_addrlist_t* addresses = httpAddrGetList(host, AF_UNSPEC, port_text.c_str());
    if (addresses == nullptr) {
        papplDeviceError(device, "Unable to lookup '%s:%d': %s", host, socket_device->port, cupsLastErrorString());
        delete socket_device;
        return false;
    }
    // One deadline for every address the name has, whatever its name resolves to.
    const Clock::time_point deadline = Clock::now() + job_connect_limit();
    int error = ECONNREFUSED;
    for (http_addrlist_t* address = addresses; address != nullptr && socket_device->descriptor < 0;
         address = address->next) {
        socket_device->descriptor = connect_within(address->addr, deadline, socket_device->gate, error);
        if (error == ECANCELED || error == ETIMEDOUT)
            break;
    }
    httpAddrFreeList(addresses);
    if (socket_device->descriptor < 0) {
        // A cancelled job needs no word of it: PAPPL ends it as cancelled.
        if (error != ECANCELED)
            papplDeviceError(device, "Unable to connect to '%s:%d': %s", host, socket_device->port,
                             std::strerror(error));
        delete socket_device;
        return false;
    }
    socket_device->gate.serve(device);
    papplDeviceSetData(device, socket_device);
    note_job_device(device);
    return true;
}

void close_socket(pappl_device_t* device)
{
    auto* socket_device = static_cast<SocketDevice*>(papplDeviceGetData(device));
    if (socket_device == nullptr)
        return;
    forget_job_device(device);
    close(socket_device->descriptor);
    delete socket_device;
    papplDeviceSetData(device, nullptr);
}

ssize_t read_socket(pappl_device_t* device, void* buffer, size_t bytes)
{
    auto* socket_device = static_cast<SocketDevice*>(papplDeviceGetData(device));
    if (socket_device == nullptr ||
        socket_device->gate.wait_readable(socket_device->descriptor, READ_TIMEOUT) != WriteGate::Outcome::WRITTEN)
        return -1;
    for (;;) {
        const ssize_t got = recv(socket_device->descriptor, buffer, bytes, 0);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN))
            return got;
        if (errno == EAGAIN)
            return 0;
    }
}

ssize_t write_socket(pappl_device_t* device, const void* buffer, size_t bytes)
{
    auto* socket_device = static_cast<SocketDevice*>(papplDeviceGetData(device));
    if (socket_device == nullptr)
        return -1;
    return write_through_gate(socket_device->gate, device, socket_device->descriptor, WriteGate::Descriptor::SOCKET,
                              buffer, bytes, "'" + socket_device->host + ":" + std::to_string(socket_device->port) + "'");
}

// PAPPL 1.3.1 waits for a device that will not open (or that another holder has) in sleeps of
// 5 s (1 s), looking for a cancel only between them. The job's thread is woken from them by a
// signal while its job is cancelled: the sleep ends early (a handler without SA_RESTART), and
// every other wait of a job's thread goes on after an interruption (poll() here, PAPPL's and
// libusb's writes, reads of files).
const int WAKE_SIGNAL = SIGRTMIN;
constexpr std::chrono::milliseconds WAKE_INTERVAL{100};

// Never destroyed: the waking thread waits on them until the process ends, and a condition
// variable destroyed at exit with a thread waiting on it hangs the exit.
struct JobThread {
    pthread_t thread;
    // The job is looked up by its numbers, as PAPPL's own requests do: a printer deleted
    // while its job printed is freed, with the job, as the job ends.
    pappl_system_t* system;
    int printer_id;
    int job_id;
};
struct JobThreads {
    std::mutex lock;
    std::condition_variable changed;
    std::map<pappl_job_t*, JobThread> threads;  // the jobs whose thread is in a scope
};

JobThreads& job_threads()
{
    static JobThreads* const threads = new JobThreads;
    return *threads;
}

void wake_up(int) {}

void wake_cancelled_jobs()
{
    JobThreads& jobs = job_threads();
    std::unique_lock<std::mutex> hold(jobs.lock);
    for (;;) {
        jobs.changed.wait(hold, [&jobs] { return !jobs.threads.empty(); });
        // The entry goes only once its thread is out of PAPPL, so the thread is there to signal.
        for (const auto& [key, entry] : jobs.threads) {
            pappl_printer_t* const printer = papplSystemFindPrinter(entry.system, nullptr, entry.printer_id, nullptr);
            pappl_job_t* const job = printer != nullptr ? papplPrinterFindJob(printer, entry.job_id) : nullptr;
            if (job != nullptr && papplJobIsCanceled(job))
                pthread_kill(entry.thread, WAKE_SIGNAL);
        }
        jobs.changed.wait_for(hold, WAKE_INTERVAL);
    }
}

void start_waking_cancelled_jobs()
{
    static std::once_flag started;
    std::call_once(started, [] {
        struct sigaction action {};
        action.sa_handler = wake_up;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(WAKE_SIGNAL, &action, nullptr);
        std::thread(wake_cancelled_jobs).detach();
    });
}

}  // namespace

std::chrono::milliseconds job_connect_limit()
{
    return std::min<std::chrono::milliseconds>(device_timeout(), CONNECT_LIMIT);
}

bool connecting_for_a_job()
{
    return t_job != nullptr || t_connecting_for_a_job;
}

pappl_job_t* this_threads_job()
{
    return t_job;
}

ConnectingForAJob::ConnectingForAJob()
{
    t_connecting_for_a_job = true;
}

ConnectingForAJob::~ConnectingForAJob()
{
    t_connecting_for_a_job = false;
}

bool refuse_open_letting_go()
{
    if (!t_refusing_open)
        return false;
    t_refused_open = true;
    return true;
}

void note_job_device(pappl_device_t* device)
{
    if (t_job == nullptr)
        return;
    const std::lock_guard<std::mutex> hold(g_lock);
    g_open[device] = papplJobGetPrinter(t_job);
}

void forget_job_device(pappl_device_t* device)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    g_open.erase(device);
}

bool job_device_open(pappl_printer_t* printer)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    return std::any_of(g_open.begin(), g_open.end(), [printer](const auto& open) { return open.second == printer; });
}

void add_socket_scheme()
{
    papplDeviceAddScheme("socket", PAPPL_DEVTYPE_SOCKET, nullptr, open_socket, close_socket, read_socket,
                         write_socket, nullptr, nullptr);
    // PAPPL's other schemes, its file: scheme never (pappl_mends/no_file_devices.cpp).
    _papplDeviceAddNetworkSchemes();
    _papplDeviceAddUSBScheme();
}

JobDeviceScope::JobDeviceScope(pappl_job_t* job)
    : previous_(t_job), printer_(papplJobGetPrinter(job)), system_(papplPrinterGetSystem(printer_)),
      printer_id_(papplPrinterGetID(printer_))
{
    t_job = job;
    start_waking_cancelled_jobs();
    JobThreads& jobs = job_threads();
    {
        const std::lock_guard<std::mutex> hold(jobs.lock);
        jobs.threads[job] = {pthread_self(), system_, printer_id_, papplJobGetID(job)};
    }
    jobs.changed.notify_all();
}

JobDeviceScope::~JobDeviceScope()
{
    {
        JobThreads& jobs = job_threads();
        const std::lock_guard<std::mutex> hold(jobs.lock);
        jobs.threads.erase(t_job);
    }
    t_job = previous_;
}

void JobDeviceScope::close_connection_left_open()
{
    pappl_device_t* left = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        for (const auto& [device, printer] : g_open) {
            if (printer == printer_)
                left = device;
        }
    }
    // PAPPL closed it itself, or the printer was deleted with the job and its device with it.
    if (left == nullptr || papplSystemFindPrinter(system_, nullptr, printer_id_, nullptr) != printer_)
        return;
    // PAPPL 1.3.1 has no call that closes a printer's device between jobs. Asked to open the
    // device for status while no job has the printer, it puts the device it opens in the place
    // of the one it has, NULL when the open fails; the program's scheme refuses that open, and
    // the device left open is then the program's to close.
    t_refusing_open = true;
    t_refused_open = false;
    pappl_device_t* opened = papplPrinterOpenDevice(printer_);
    t_refusing_open = false;
    if (opened != nullptr)
        papplPrinterCloseDevice(printer_);  // the printer's URI is no longer a socket one
    else if (!t_refused_open)
        return;  // PAPPL was using the device for status itself: it is still the printer's
    papplLogPrinter(printer_, PAPPL_LOGLEVEL_DEBUG, "Closing the connection to the printer at the job's end.");
    papplDeviceClose(left);
}

}  // namespace printer_app
