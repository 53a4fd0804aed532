// The lock of lock and image-lock, handed from the tool's process to the
// job that works under it (see job_lock.cpp).
#pragma once

namespace kravncat
{

namespace job_lock
{

// How long the handover of an exclusive lock may wait for the readers
// that came in while it passed through a read lock.
enum class Readers { wait, refuse };

// An open file description lock (F_OFD_SETLK) on byte 0 of one file, on a
// descriptor of its own (never 0, 1 or 2, close-on-exec until the job is
// given it): the lock belongs to the description and lasts while any
// process keeps a descriptor of it, the tool or any process of the job.
class JobLock
{
public:
    JobLock() = default;
    // Releases what is still held (release()).
    ~JobLock();
    JobLock(const JobLock &) = delete;
    JobLock &operator=(const JobLock &) = delete;

    // Takes over the record lock (F_SETLK, byte 0) of type `exclusive`
    // that this process holds on the file open on `held_fd`: afterwards the
    // description's lock holds the byte and this process's record lock is
    // gone.  A shared lock passes without a moment free.  An exclusive one
    // passes through a read lock, so no writer can come in between, but
    // readers can: with Readers::wait the handover waits for them (in the
    // kernel; a signal interrupts the wait with EINTR), with
    // Readers::refuse it gives up with EAGAIN.  Returns 0, or the errno of
    // the failed step, with this process's record lock then released too.
    int take_over(int held_fd, bool exclusive, Readers readers);

    // The descriptor the job inherits, or -1.
    int fd() const { return fd_; }

    // Unlocks the description, so that no process that still has it open
    // (one that left the job and kept its descriptor) holds the lock any
    // longer, and closes the tool's descriptor.
    void release();

private:
    int fd_ = -1;
};

} // namespace job_lock

} // namespace kravncat
