/*
 * Keeps small PNG pictures of a job's pages, drawn from its stream as it is sent. Blocks given to
 * sent go through one queue to a drawing thread, whose finished pages keep puts on a second queue
 * for the writer thread, which makes the files. What exists is held in jobs_ with running totals
 * of pictures and bytes, under lock_, and open rebuilds it from the files' names and sizes. No
 * picture is taken until open has succeeded and begin has made the job's entry.
 */
#include "printer_app/web/page_pictures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include "preview/png_writer.h"

namespace printer_app {

namespace {

// p<printer id>-j<job number>-t<time made>-<page>[-cut].png
const std::regex& picture_name()
{
    // The digit limits keep the conversions in open from overflowing: nine digits fit an int,
    // eighteen a 64-bit time. path_of writes this same form, so p2-j17-t1000-3-cut.png reads back
    // as printer 2, job 17, made at 1000, page 3, not whole; a change to one needs the other.
    static const std::regex name(R"(p([0-9]{1,9})-j([0-9]{1,9})-t([0-9]{1,18})-([0-9]{1,6})(-cut)?\.png)");
    return name;
}

// Tells a thread that waits on changed for done to end once it has what is queued, and waits for it.
void end_thread(std::mutex& lock, std::condition_variable& changed, bool& done, std::thread& thread)
{
    {
        // Set under the lock, so a thread that has just found done false cannot miss the wake-up
        // before it sleeps.
        const std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

}  // namespace

JobKey key_of(pappl_job_t* job)
{
    return JobKey{papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job), papplJobGetTimeCreated(job)};
}

PagePictures& page_pictures()
{
    static PagePictures pictures;
    return pictures;
}

std::string PagePictures::open(const std::string& directory)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return "Unable to make " + directory + " for the pages' pictures: " + error.message();
    // The pictures are as private as the jobs' documents beside them.
    chmod(directory.c_str(), 0700);
    const std::lock_guard<std::mutex> hold(lock_);
    directory_ = directory;
    jobs_.clear();
    pictures_ = 0;
    bytes_ = 0;
    for (std::filesystem::directory_iterator next(directory, error), end; !error && next != end;
         next.increment(error)) {
        const std::filesystem::directory_entry& entry = *next;
        const std::string name = entry.path().filename().string();
        std::smatch found;
        if (!std::regex_match(name, found, picture_name())) {
            // A picture being written when the server stopped.
            if (name.ends_with(".png.part"))
                std::filesystem::remove(entry.path(), error);
            continue;
        }
        std::error_code size_error;
        const uint64_t bytes = entry.file_size(size_error);
        if (size_error || !entry.is_regular_file(size_error))
            continue;
        const JobKey key{std::stoi(found[1].str()), std::stoi(found[2].str()),
                         static_cast<time_t>(std::stoll(found[3].str()))};
        const size_t number = std::stoul(found[4].str());
        if (number == 0 || number > MOST_PAGES_A_JOB)
            continue;
        jobs_[key].pages.push_back(Page{number, !found[5].matched, bytes});
        ++pictures_;
        bytes_ += bytes;
    }
    // Directory order is unspecified, while pages is kept in page order.
    for (auto& [key, job] : jobs_)
        std::sort(job.pages.begin(), job.pages.end(), [](const Page& a, const Page& b) { return a.number < b.number; });
    return {};
}

bool PagePictures::is_open() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return !directory_.empty();
}

std::string PagePictures::path_of(const JobKey& job, const Page& page) const
{
    return directory_ + "/p" + std::to_string(job.printer_id) + "-j" + std::to_string(job.job_id) + "-t" +
           std::to_string(static_cast<long long>(job.created)) + "-" + std::to_string(page.number) +
           (page.whole ? "" : "-cut") + ".png";
}

// The caller holds lock_. The entry stays in jobs_, so pages_sent and let_go outlive the files;
// both totals fall with each page to match what jobs_ lists.
void PagePictures::let_go_of(std::map<JobKey, Job>::iterator job)
{
    for (const Page& page : job->second.pages) {
        std::remove(path_of(job->first, page).c_str());
        --pictures_;
        bytes_ -= page.bytes;
    }
    job->second.pages.clear();
}

// The caller holds lock_. Jobs go whole, in the map's order of printer id, job number and time:
// with 2000 pictures kept, one more would exceed the bound, and letting go of a first job of 50
// leaves 1950. Room is not promised, since except's own pictures may fill the bounds, so write
// checks again.
void PagePictures::make_room(uint64_t bytes, const JobKey& except)
{
    for (auto job = jobs_.begin(); job != jobs_.end() && (pictures_ + 1 > MOST_PICTURES || bytes_ + bytes > MOST_BYTES);
         ++job) {
        if (job->first == except || job->second.pages.empty())
            continue;
        let_go_of(job);
        job->second.let_go = true;
    }
}

void PagePictures::forget_jobs_gone(pappl_system_t* system)
{
    std::vector<JobKey> keys;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [key, job] : jobs_)
            keys.push_back(key);
    }
    // PAPPL is asked without the lock held: its locks are never taken inside this one.
    std::vector<JobKey> gone;
    for (const JobKey& key : keys) {
        pappl_printer_t* const printer = papplSystemFindPrinter(system, nullptr, key.printer_id, nullptr);
        pappl_job_t* const job = printer != nullptr ? papplPrinterFindJob(printer, key.job_id) : nullptr;
        // A number given again fails the time test: a key made at 1000 is gone when PAPPL's job of
        // that number was made at 2000.
        if (job == nullptr || papplJobGetTimeCreated(job) != key.created)
            gone.push_back(key);
    }
    const std::lock_guard<std::mutex> hold(lock_);
    for (const JobKey& key : gone) {
        // Looked up anew, as the map may have changed while the lock was free.
        if (const auto job = jobs_.find(key); job != jobs_.end()) {
            let_go_of(job);
            jobs_.erase(job);
        }
    }
}

void PagePictures::begin(const JobKey& key)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (directory_.empty())
        return;
    if (const auto job = jobs_.find(key); job != jobs_.end())
        let_go_of(job);
    // A fresh entry also clears let_go, which would otherwise turn away each new picture.
    jobs_[key] = Job{};
}

PagePictures::~PagePictures()
{
    end_thread(lock_, changed_, stopping_, writer_);
}

void PagePictures::keep(const JobKey& key, const preview::PageThumbnail& drawn)
{
    std::unique_lock<std::mutex> hold(lock_);
    const auto job = jobs_.find(key);
    if (directory_.empty() || job == jobs_.end())
        return;
    // Counted before the limit is tested: a job of 60 pages ends with pages_sent 60 and at most 50
    // pictures.
    job->second.pages_sent = std::max(job->second.pages_sent, drawn.number);
    if (drawn.number > MOST_PAGES_A_JOB || job->second.let_go)
        return;
    // The wait frees the lock, so job may no longer be valid afterwards and is not used again.
    changed_.wait(hold, [this] { return waiting_.size() < QUEUED_MOST || stopping_; });
    if (stopping_)
        return;
    waiting_.push_back(Waiting{key, drawn});
    if (!writer_.joinable())
        writer_ = std::thread([this] { write_pictures(); });
    hold.unlock();
    changed_.notify_all();
}

void PagePictures::wait_for(const JobKey& key)
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] {
        // The writer takes a picture off waiting_ and raises writing_ under one hold of the lock,
        // so no picture is missed between the two. writing_ does not tell whose picture it is, so
        // another job's can prolong the wait.
        return writing_ == 0 && std::none_of(waiting_.begin(), waiting_.end(),
                                             [&key](const Waiting& waiting) { return waiting.job == key; });
    });
}

void PagePictures::write_pictures()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !waiting_.empty() || stopping_; });
        // The queue is empty here only when stopping, so what was queued is written first.
        if (waiting_.empty())
            return;
        const Waiting waiting = std::move(waiting_.front());
        waiting_.pop_front();
        ++writing_;
        // write takes lock_ itself, so it must be called without it; keep can go on queueing
        // meanwhile.
        hold.unlock();
        changed_.notify_all();
        write(waiting);
        hold.lock();
        --writing_;
        changed_.notify_all();
    }
}

void PagePictures::write(const Waiting& waiting)
{
    const preview::PageThumbnail& drawn = waiting.page;
    Page page{drawn.number, drawn.whole, 0};
    std::string path;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        path = path_of(waiting.job, page);
    }
    // Written beside its place and then moved there, so a picture is never served half made;
    // zlib's fastest, since pictures this small gain little from more.
    const std::string part = path + ".part";
    const std::string failure =
        preview::write_png(part, preview::ExistingFile::REPLACE, drawn.width, drawn.height,
                           [&drawn](uint64_t y, std::span<uint8_t> line) {
                               const size_t length = static_cast<size_t>(drawn.width) * 3;
                               std::copy_n(drawn.rgb.begin() + static_cast<std::ptrdiff_t>(y * length),
                                           std::min(length, line.size()), line.begin());
                           },
                           {}, 1);
    std::error_code error;
    if (!failure.empty() || (page.bytes = std::filesystem::file_size(part, error), error)) {
        std::remove(part.c_str());
        return;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    // The job may have been let go of, or begun again, while its picture was made.
    const auto job = jobs_.find(waiting.job);
    // make_room empties jobs but erases none, so the iterator found above stays valid.
    make_room(page.bytes, waiting.job);
    // The rename comes last, so it is tried only when the job still takes pictures and both bounds
    // hold. It is done under the same lock as the counting, so other threads see jobs_ and the
    // directory change together.
    if (job == jobs_.end() || job->second.let_go || pictures_ + 1 > MOST_PICTURES ||
        bytes_ + page.bytes > MOST_BYTES || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return;
    }
    job->second.pages.push_back(page);
    ++pictures_;
    bytes_ += page.bytes;
}

PagePictures::Job PagePictures::job(const JobKey& key) const
{
    const std::lock_guard<std::mutex> hold(lock_);
    const auto job = jobs_.find(key);
    return job != jobs_.end() ? job->second : Job{};
}

bool PagePictures::read(const JobKey& key, size_t number, std::string& png) const
{
    std::string path;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        const auto job = jobs_.find(key);
        if (job == jobs_.end())
            return false;
        const auto page = std::find_if(job->second.pages.begin(), job->second.pages.end(),
                                       [number](const Page& kept) { return kept.number == number; });
        if (page == job->second.pages.end())
            return false;
        path = path_of(key, *page);
    }
    // Read without the lock, so the disk does not hold up the other threads. If the file was let
    // go of meanwhile, it does not open, png is left empty and the result is false.
    std::ifstream file(path, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return file.good() || file.eof();
}

JobPagePictures::JobPagePictures(pappl_job_t* job)
    : system_(papplPrinterGetSystem(papplJobGetPrinter(job))), key_(key_of(job)),
      drawing_([this](const preview::PageThumbnail& page) { page_pictures().keep(key_, page); },
               std::span<uint8_t>(grid_.data(), grid_.size()))
{
    // Has to come before a block is sent, as keep passes over jobs that have no entry.
    page_pictures().begin(key_);
}

JobPagePictures::~JobPagePictures()
{
    // The order matters: the drawing thread must have finished before end is called on drawing_
    // from this one, and end may hand over a last, cut page, which wait_for then covers.
    end_thread(lock_, changed_, ended_, drawer_);
    drawing_.end();
    // The job's page shows its pictures once the job has ended.
    page_pictures().wait_for(key_);
    page_pictures().forget_jobs_gone(system_);
}

void JobPagePictures::sent(FilledBlock&& block)
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return queued_.size() < BLOCKS_QUEUED_MOST; });
    queued_.push_back(std::move(block));
    if (!drawer_.joinable())
        drawer_ = std::thread([this] { draw_blocks(); });
    hold.unlock();
    changed_.notify_all();
}

void JobPagePictures::draw_blocks()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty() || ended_; });
        if (queued_.empty())
            return;
        FilledBlock block = std::move(queued_.front());
        queued_.pop_front();
        hold.unlock();
        changed_.notify_all();
        // Drawn without the lock, so sent can queue meanwhile; one thread taking from the front
        // keeps the stream in order.
        drawing_.take(block.bytes());
        // Its memory goes back to be kept for the blocks to come.
        block = {};
        hold.lock();
    }
}

}  // namespace printer_app
