// The writing half of a backup, on a thread of its own.
//
// A backup holds each image's read lock while it reads the image, and only
// then.  Hashing, compressing and writing the image need no lock, so they
// run here, beside the reading of the next image, and no lock is held
// while an image waits for the compressor.  Pieces cross over in batches,
// so the two threads meet a few thousand times however many small files
// the catalog holds, and the queue is bounded in bytes, so the memory
// stays flat whatever the catalog's size.
#pragma once

#include "archive_io.h"
#include "manifest.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace kravncat
{

class ArchivePipe
{
public:
    // A batch crosses when it holds `batch_items` items or `batch_bytes`
    // bytes; the queue holds at most `capacity` bytes (and one batch,
    // however large).
    struct Limits {
        std::size_t batch_items = 256;
        std::size_t batch_bytes = std::size_t{1} << 20;
        std::size_t capacity = std::size_t{8} << 20;
    };

    // The pipe's thread owns `writer` and `spool` from start() until
    // finish() or the pipe's end.
    ArchivePipe(archive_io::Writer &writer, manifest::Spool &spool, Limits limits);
    ArchivePipe(archive_io::Writer &writer, manifest::Spool &spool)
        : ArchivePipe(writer, spool, Limits{})
    {
    }
    // Ends the thread; what is still queued is dropped.
    ~ArchivePipe();
    ArchivePipe(const ArchivePipe &) = delete;
    ArchivePipe &operator=(const ArchivePipe &) = delete;

    // False with errno set when no thread can be started.
    bool start();
    // Queues a piece, or a manifest line made on the pipe's thread (a
    // member's own line follows its last piece by itself).  False once the
    // writing failed: writer.error() tells why after finish().
    bool piece(archive_io::Piece &&p);
    bool line(std::function<nlohmann::json()> make);
    // Writes everything queued and ends the thread.  False when the
    // writing failed; when it failed for want of memory, finish() throws
    // std::bad_alloc on the caller's thread, as the reading side would.
    bool finish();

private:
    struct Item {
        archive_io::Piece piece;
        std::function<nlohmann::json()> line; // set: a line, not a piece
    };
    struct Batch {
        std::vector<Item> items;
        std::size_t bytes = 0;
    };

    bool push(Item &&item, std::size_t bytes);
    bool flush();
    void stop();
    void run();
    bool write(Item &item);

    archive_io::Writer &writer_;
    manifest::Spool &spool_;
    const Limits limits_;
    std::thread thread_;
    Batch filling_; // the reading side's own

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    // Written batches, back to the reading side to be freed there: memory
    // is freed by the thread that allocated it, and the two threads do not
    // contend for the allocator's locks.
    std::vector<Batch> spent_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;  // nothing more comes
    bool stopped_ = false; // drop what is queued
    bool failed_ = false;
    bool out_of_memory_ = false;
};

} // namespace kravncat
