#pragma once

#include <pappl/pappl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "preview/page_thumbnails.h"
#include "printer_app/memory/large_block.h"

namespace printer_app {

// A job as its pictures are kept: by its printer's id and its number, and the time it was made,
// since a number is given again once PAPPL's state is lost and an earlier job's pictures must
// never show for it.
struct JobKey {
    int printer_id = 0;
    int job_id = 0;
    time_t created = 0;

    auto operator<=>(const JobKey&) const = default;
};
JobKey key_of(pappl_job_t* job);

// The small pictures of the pages the printer received, each job's kept as long as PAPPL keeps
// the job in its history (its state keeps that history over a restart, so they are files, in
// the spool directory's "pictures"), within bounds: the first MOST_PAGES_A_JOB pages of a job,
// and MOST_PICTURES and MOST_BYTES in all, the oldest jobs' pictures let go first to keep
// within them. A picture is made a PNG file by a thread of the pictures' own, so the job's
// writing thread, which takes it as its page passes, never waits for that. One for the server;
// every function may be called from any thread.
class PagePictures {
public:
    PagePictures() = default;
    // Writes what is waiting, then ends the thread.
    ~PagePictures();
    PagePictures(const PagePictures&) = delete;
    PagePictures& operator=(const PagePictures&) = delete;

    static constexpr size_t MOST_PAGES_A_JOB = 50;
    static constexpr size_t MOST_PICTURES = 2000;
    static constexpr uint64_t MOST_BYTES = uint64_t{32} << 20;

    struct Page {
        size_t number = 0;  // 1 for the job's first page
        bool whole = true;  // false: the job's output ended inside the page
        uint64_t bytes = 0;
    };
    struct Job {
        std::vector<Page> pages;  // pictured, in order
        size_t pages_sent = 0;    // including those past MOST_PAGES_A_JOB; 0 when not known
        bool let_go = false;      // its pictures were let go to keep within the bounds
    };

    // Keeps the pictures in directory, made if need be, and takes up those kept there before.
    // Empty, or why not: the server then runs without pictures.
    std::string open(const std::string& directory);
    bool is_open() const;
    // Lets go of the pictures of jobs PAPPL no longer holds.
    void forget_jobs_gone(pappl_system_t* system);

    // A job starts sending: pictures kept under its key before are let go.
    void begin(const JobKey& job);
    // Hands the picture to the thread that writes it; waits only while QUEUED_MOST are waiting.
    void keep(const JobKey& job, const preview::PageThumbnail& page);
    // Waits until every picture of the job handed over so far is written (or not kept).
    void wait_for(const JobKey& job);
    // The job has what it sent; nothing of it means no pictures.
    Job job(const JobKey& job) const;
    // The PNG file of a page's picture; false when there is none.
    bool read(const JobKey& job, size_t page, std::string& png) const;

private:
    static constexpr size_t QUEUED_MOST = 32;
    struct Waiting {
        JobKey job;
        preview::PageThumbnail page;
    };

    void write_pictures();
    void write(const Waiting& waiting);
    std::string path_of(const JobKey& job, const Page& page) const;
    void let_go_of(std::map<JobKey, Job>::iterator job);
    // Lets go of the oldest jobs' pictures, but never except's, until one more of bytes fits.
    void make_room(uint64_t bytes, const JobKey& except);

    mutable std::mutex lock_;
    std::string directory_;
    std::map<JobKey, Job> jobs_;  // oldest first
    size_t pictures_ = 0;
    uint64_t bytes_ = 0;

    std::condition_variable changed_;
    std::deque<Waiting> waiting_;
    size_t writing_ = 0;  // pictures taken off the queue and not yet written
    bool stopping_ = false;
    std::thread writer_;  // started with the first picture
};

PagePictures& page_pictures();

// One job's pages drawn small from its stream as the device takes it (the bytes go by, only
// the pictures stay), each kept as its closing sequence passes. The drawing is a thread of its
// own, handed each block as the device wrote it, so the job's writing thread, which may be what
// the job waits for, only hands it on. Ending the stream keeps a page cut short as far as it
// went, then lets go of the pictures of jobs PAPPL no longer holds.
class JobPagePictures {
public:
    explicit JobPagePictures(pappl_job_t* job);
    ~JobPagePictures();
    JobPagePictures(const JobPagePictures&) = delete;
    JobPagePictures& operator=(const JobPagePictures&) = delete;

    // Bytes the device took, in order; from one thread at a time. Waits only while
    // BLOCKS_QUEUED_MOST blocks are waiting to be drawn.
    void sent(FilledBlock&& block);

private:
    static constexpr size_t BLOCKS_QUEUED_MOST = 16;
    void draw_blocks();

    pappl_system_t* system_;
    JobKey key_;
    LargeBlock grid_{preview::PageThumbnails::GRID_BYTES};  // before drawing_, which draws in it
    preview::PageThumbnails drawing_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<FilledBlock> queued_;
    bool ended_ = false;
    std::thread drawer_;  // started with the first block
};

}  // namespace printer_app
