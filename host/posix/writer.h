// SPDX-License-Identifier: MIT
// A thread that writes one file's data while the caller makes the next: the kernel's part of a
// large write (making the file's pages, copying into them) runs beside the decoding of the next
// blocks instead of after it.
//
// The caller copies its data into a ring and goes on; the thread writes what the ring holds, in
// the order it was put there, in pieces of half the ring or more (less only when the caller waits
// for it). A failed write is not lost: it is reported, once, by the next Put, Drain or Stop, and
// what was put after it and before that report is dropped, as the bytes of a failed write are.
#ifndef QV_HOST_POSIX_WRITER_H
#define QV_HOST_POSIX_WRITER_H

#include <pthread.h>
#include <stddef.h>

namespace host::posix {

class Writer {
  public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts the thread writing to `fd` from `ring` (`size` bytes, which stay the caller's and must
    // outlive the thread). False, with nothing started, when a thread already runs, when the
    // process may run on one processor only, or when the system gives no thread.
    bool Start(int fd, unsigned char* ring, size_t size);
    bool Running() const { return running_; }

    // Copies `count` bytes (at most the ring's size) into the ring, waiting for room. Returns 0,
    // or the errno of an earlier write that failed; the bytes are then not taken.
    int Put(const unsigned char* data, size_t count);
    // Waits until everything put has been written. Returns 0, or the errno of a failed write.
    int Drain();
    // Drain, then ends the thread. Returns what Drain returns; 0 when no thread runs.
    int Stop();

  private:
    static void* Run(void* self);
    void Loop();
    size_t Free() const { return size_ - (put_ - written_); }
    int TakeError();

    pthread_t thread_{};
    // Guards everything below it; the bytes of the ring are the caller's from put_ on (up to
    // written_ + size_) and the thread's from written_ to put_.
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;  // the thread's: data put, or the end
    pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;   // the caller's: data written
    bool running_ = false;
    int fd_ = -1;
    unsigned char* ring_ = nullptr;
    size_t size_ = 0;
    // Bytes put and bytes written (or dropped) since the start; the ring holds put - written.
    size_t put_ = 0;
    size_t written_ = 0;
    size_t roomWanted_ = 0;  // while the caller waits: the free bytes it waits for
    int error_ = 0;          // the first failed write's errno, until it is reported
    bool stopping_ = false;
    bool writerWaits_ = false;
};

}  // namespace host::posix

#endif
