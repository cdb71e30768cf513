// SPDX-License-Identifier: MIT
#include "host/posix/writer.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/posix/internal.h"

namespace host::posix {

namespace {

// The thread calls write and little else.
constexpr size_t StackSize = 64 * 1024;

// Copies `count` bytes into the ring. On x86, streaming stores past the first 16-byte boundary:
// the ring's lines go to memory for the thread on another processor to read, instead of into
// this processor's cache, from which the other would have to fetch them line by line.
void CopyBytes(unsigned char* to, const unsigned char* from, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    if (head > count) head = count;
    memcpy(to, from, head);
    for (i = head; i + 16 <= count; i += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    }
    _mm_sfence();
#endif
    memcpy(to + i, from + i, count - i);
}

}  // namespace

int WriteAll(int fd, const unsigned char* data, size_t count) {
    while (count > 0) {
        NoteSystemCall(fault::Service::Write);
        ssize_t written = write(fd, data, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

bool Writer::Start(int fd, unsigned char* ring, size_t size) {
    if (running_) return false;  // one file at a time
    // On one processor the thread would only take turns with the caller, and the copy into the
    // ring would be for nothing.
    cpu_set_t processors;
    if (sched_getaffinity(0, sizeof processors, &processors) == 0 && CPU_COUNT(&processors) < 2) {
        return false;
    }
    fd_ = fd;
    ring_ = ring;
    size_ = size;
    put_ = written_ = roomWanted_ = 0;
    error_ = 0;
    stopping_ = writerWaits_ = false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, StackSize);
    // Signals stay with the process's main thread, which handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    running_ = pthread_create(&thread_, &attributes, Run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attributes);
    return running_;
}

int Writer::TakeError() {
    int error = error_;
    error_ = 0;
    return error;
}

int Writer::Put(const unsigned char* data, size_t count) {
    pthread_mutex_lock(&lock_);
    if (error_ == 0 && Free() < count) {
        // Out of room, the caller waits for half the ring, so that it waits once for a few of
        // its writes rather than for each.
        roomWanted_ = count > size_ / 2 ? count : size_ / 2;
        if (writerWaits_) pthread_cond_signal(&ready_);
        while (error_ == 0 && Free() < roomWanted_) pthread_cond_wait(&done_, &lock_);
        roomWanted_ = 0;
    }
    if (int error = TakeError()) {
        pthread_mutex_unlock(&lock_);
        return error;
    }
    size_t at = put_ % size_;
    pthread_mutex_unlock(&lock_);
    size_t first = count < size_ - at ? count : size_ - at;
    CopyBytes(ring_ + at, data, first);
    CopyBytes(ring_, data + first, count - first);
    pthread_mutex_lock(&lock_);
    put_ += count;
    // The thread is woken for half the ring: it writes larger pieces, and is woken less often.
    if (writerWaits_ && put_ - written_ >= size_ / 2) pthread_cond_signal(&ready_);
    pthread_mutex_unlock(&lock_);
    return 0;
}

int Writer::Drain() {
    if (!running_) return 0;
    pthread_mutex_lock(&lock_);
    if (written_ != put_) {
        roomWanted_ = size_;
        if (writerWaits_) pthread_cond_signal(&ready_);
        while (written_ != put_) pthread_cond_wait(&done_, &lock_);
        roomWanted_ = 0;
    }
    int error = TakeError();
    pthread_mutex_unlock(&lock_);
    return error;
}

int Writer::Stop() {
    if (!running_) return 0;
    int error = Drain();
    pthread_mutex_lock(&lock_);
    stopping_ = true;
    pthread_cond_signal(&ready_);
    pthread_mutex_unlock(&lock_);
    pthread_join(thread_, nullptr);
    running_ = false;
    return error;
}

void* Writer::Run(void* self) {
    static_cast<Writer*>(self)->Loop();
    return nullptr;
}

void Writer::Loop() {
    pthread_mutex_lock(&lock_);
    for (;;) {
        // Half the ring, or whatever there is once the caller waits for it.
        while (!stopping_ &&
               (put_ == written_ || (roomWanted_ == 0 && put_ - written_ < size_ / 2))) {
            writerWaits_ = true;
            pthread_cond_wait(&ready_, &lock_);
        }
        writerWaits_ = false;
        if (put_ == written_) break;  // the end, with nothing left
        size_t at = written_ % size_;
        size_t ready = put_ - written_;
        size_t count = ready < size_ - at ? ready : size_ - at;
        bool dropping = error_ != 0;
        pthread_mutex_unlock(&lock_);
        int error = dropping ? 0 : WriteAll(fd_, ring_ + at, count);
        pthread_mutex_lock(&lock_);
        if (error != 0 && error_ == 0) error_ = error;
        written_ += count;
        if (roomWanted_ != 0 && (error_ != 0 || Free() >= roomWanted_)) {
            pthread_cond_signal(&done_);
        }
    }
    pthread_mutex_unlock(&lock_);
}

}  // namespace host::posix
