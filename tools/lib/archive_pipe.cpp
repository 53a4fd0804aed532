/*
 * Carries items from the calling thread to a writer thread in batches. The caller fills a batch
 * without locking; flush() moves it into the queue under the mutex, and run() takes batches out in
 * order and writes their items. One condition variable serves both directions: the writer waits on
 * it for work, the caller for room. A failed write sets a flag that makes later flushes return
 * false, and finish() must join the thread before the outcome is final.
 */
#include "archive_pipe.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace kravncat
{

namespace
{

// What a queued item without data weighs: its header and its bookkeeping.
constexpr std::size_t kItemWeight = 512;

} // namespace

ArchivePipe::ArchivePipe(archive_io::Writer &writer, manifest::Spool &spool, Limits limits)
    : writer_(writer), spool_(spool), limits_(limits)
{
}

ArchivePipe::~ArchivePipe()
{
    stop();
}

bool ArchivePipe::start()
{
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return false;
    }
    return true;
}

bool ArchivePipe::piece(archive_io::Piece &&p)
{
    // The size is taken before the move below empties the piece.
    std::size_t bytes = p.data.size() + kItemWeight;
    return push(Item{std::move(p), {}}, bytes);
}

bool ArchivePipe::line(std::function<nlohmann::json()> make)
{
    return push(Item{{}, std::move(make)}, kItemWeight);
}

bool ArchivePipe::push(Item &&item, std::size_t bytes)
{
    filling_.items.push_back(std::move(item));
    filling_.bytes += bytes;
    // With the default limits, 256 items without data weigh 128 KiB, so the item count closes that
    // batch long before the 1 MiB byte limit.
    if (filling_.items.size() < limits_.batch_items && filling_.bytes < limits_.batch_bytes)
        return true;
    return flush();
}

bool ArchivePipe::flush()
{
    std::unique_lock<std::mutex> hold(mutex_);
    // A batch larger than the whole queue still goes, alone.
    changed_.wait(hold, [this] {
        return failed_ || queue_.empty() || queued_bytes_ + filling_.bytes <= limits_.capacity;
    });
    if (failed_) {
        filling_ = Batch{};
        return false;
    }
    bool was_empty = queue_.empty();
    queued_bytes_ += filling_.bytes;
    queue_.push_back(std::move(filling_));
    filling_ = Batch{};
    std::vector<Batch> spent;
    // Swapped out under the lock but destroyed on return, after the unlock, so freeing never holds
    // up the writer.
    spent.swap(spent_);
    hold.unlock();
    // The writer sleeps only while the queue is empty, so a push onto a non-empty queue needs no
    // wake-up.
    if (was_empty)
        changed_.notify_all();
    return true;
}

bool ArchivePipe::finish()
{
    bool ok = filling_.items.empty() || flush();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (out_of_memory_)
        throw std::bad_alloc();
    // Read without the mutex: the join above has ended the only thread that sets it.
    return ok && !failed_;
}

void ArchivePipe::stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // run() looks at this only between batches, so a batch already taken is still written out
        // before the join returns.
        stopped_ = true;
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ArchivePipe::write(Item &item)
{
    if (item.line) {
        spool_.add(item.line());
        return true;
    }
    manifest::Member done;
    bool finished = false;
    if (writer_.write(std::move(item.piece), &done, &finished) != archive_io::Added::ok)
        return false;
    if (finished)
        spool_.add(manifest::to_json(done));
    return true;
}

void ArchivePipe::run()
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait(hold, [this] { return stopped_ || closed_ || !queue_.empty(); });
            // After closed_ alone, the loop goes on until the queue is drained; stopped_ leaves at
            // once.
            if (stopped_ || queue_.empty())
                return;
            batch = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= batch.bytes;
        }
        // The reader may be waiting for room.
        changed_.notify_all();
        for (Item &item : batch.items) {
            bool written = false;
            bool no_memory = false;
            try {
                written = write(item);
            } catch (const std::bad_alloc &) {
                no_memory = true;
            }
            if (!written) {
                std::lock_guard<std::mutex> hold(mutex_);
                out_of_memory_ = no_memory;
                failed_ = true;
                // Emptying the queue and setting failed_ under one lock releases a caller waiting
                // for room.
                queue_.clear();
                queued_bytes_ = 0;
                changed_.notify_all();
                return;
            }
        }
        std::lock_guard<std::mutex> hold(mutex_);
        spent_.push_back(std::move(batch));
    }
}

} // namespace kravncat
