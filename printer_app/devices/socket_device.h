#pragma once

#include <pappl/pappl.h>

#include <chrono>

namespace printer_app {

// The AppSocket scheme (socket://host[:port], port 9100 unless given), in place of PAPPL's own:
// PAPPL 1.3.1 writes to the printer with a blocking write() that nothing can end, so a printer
// that takes the connection and then reads nothing holds the job, a cancel of it and the whole
// queue for ever. This one connects within the device timeout, writes with it, and is ended
// from the job's thread when the job is cancelled. It must be registered before any of PAPPL's
// own schemes: PAPPL keeps the first scheme of a name it is given.
void add_socket_scheme();

// How long a job's connection to its printer may take to open: PAPPL opens a job's device
// holding the printer's lock, which every request about the printer and its jobs waits for, a
// cancel too. A few seconds, or the device timeout when that is shorter.
std::chrono::milliseconds job_connect_limit();
// Whether the connection this thread opens is a job's: the thread is the job's, inside its
// JobDeviceScope, or opens the job's device for it (ConnectingForAJob).
bool connecting_for_a_job();
// The job whose JobDeviceScope this thread is in, or none.
pappl_job_t* this_threads_job();

// Marks a thread that opens a job's device on the job's behalf, so that its connection is given
// job_connect_limit() as the job's own would be.
class ConnectingForAJob {
public:
    ConnectingForAJob();
    ~ConnectingForAJob();
    ConnectingForAJob(const ConnectingForAJob&) = delete;
    ConnectingForAJob& operator=(const ConnectingForAJob&) = delete;
};

// For the network schemes of the program's (this one, and PAPPL's dnssd: and snmp: as
// pappl_mends/device_writes.cpp registers them, usb: too), whose connections are closed at their
// job's end (JobDeviceScope::close_connection_left_open):
// - an open refuses when this says so, while a connection is being let go of;
bool refuse_open_letting_go();
// - a device opened is noted, on its job's thread, and forgotten as it closes.
void note_job_device(pappl_device_t* device);
void forget_job_device(pappl_device_t* device);
// - whether a device a job of the printer opened is open still.
bool job_device_open(pappl_printer_t* printer);

// Marks the job's thread while PAPPL has the job: the connection it opens is known to be the
// printer's, and once the job is cancelled the thread is woken from PAPPL's waits for a device
// that will not open, so the job ends within a moment instead of at PAPPL's next try.
class JobDeviceScope {
public:
    explicit JobDeviceScope(pappl_job_t* job);
    ~JobDeviceScope();
    JobDeviceScope(const JobDeviceScope&) = delete;
    JobDeviceScope& operator=(const JobDeviceScope&) = delete;

    // Closes the printer's connection if PAPPL left it open after the job: PAPPL 1.3.1 closes a
    // printer's device only when it has no other job at all, so one job held (or one that can
    // never print) kept the connection to a network print server open after every job, shut
    // to everyone else's jobs. Called on the job's thread once PAPPL is done with the job and
    // before the printer's next job starts.
    void close_connection_left_open();

private:
    pappl_job_t* previous_;
    pappl_printer_t* printer_;
    pappl_system_t* system_;
    int printer_id_;
};

}  // namespace printer_app
