// HandoffMutex: a mutex with one busy owner that takes it back to back (the acquisition
// cycle) and occasional takers (configuration updates, reloads and GPIO commands on the
// broker thread) that must not wait behind it for long.
//
// A plain std::mutex is not fair: the cycle releases it and takes it again within
// nanoseconds, long before a waiter that the release woke has been scheduled, so a
// waiter can lose that race for hundreds of milliseconds when every sweep holds the lock
// for the whole bus time. Here every taker announces itself in `waiting` before it
// blocks and withdraws once it holds the lock; the busy owner takes the lock with
// lock_after_waiters, which first lets every announced taker through. So a taker gets
// the lock within the one hold that is running when it arrives, whatever the scheduler
// does, and the busy owner pays one atomic load per lock when nobody waits.
//
// Constant-initialised, like the std::mutex it wraps; BasicLockable and Lockable, so
// std::lock_guard works with it. Never taken recursively. Debug builds record the holder
// (util/lock_owner.h), so a contract that says "the caller holds" it can be asserted.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/lock_owner.h"

class HandoffMutex {
  public:
    constexpr HandoffMutex() = default;
    HandoffMutex(const HandoffMutex &) = delete;
    HandoffMutex &operator=(const HandoffMutex &) = delete;

    // Takes the lock; any thread but the busy owner. Announced while it waits.
    void lock() {
        waiting_.fetch_add(1, std::memory_order_acq_rel);
        mutex_.lock();
        if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) waiting_.notify_all();
    }

    bool try_lock() { return mutex_.try_lock(); }

    void unlock() { mutex_.unlock(); }

    // Takes the lock for the busy owner: waits first until no announced taker is left,
    // so every taker that arrived before gets the lock ahead of it. A taker only waits
    // for the lock itself, which whoever holds it releases without waiting for the busy
    // owner (the lock order makes that so), so this cannot wait for ever.
    void lock_after_waiters() {
        for (uint32_t n = waiting_.load(std::memory_order_acquire); n != 0;
             n = waiting_.load(std::memory_order_acquire))
            waiting_.wait(n, std::memory_order_acquire);
        mutex_.lock();
    }

    // Takers announced and not yet holding the lock (diagnostics and tests).
    uint32_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

#ifndef NDEBUG
    // Whether the calling thread holds the lock (debug builds only; use inside assert).
    bool held_by_caller() const { return mutex_.held_by_caller(); }
#endif

  private:
    CheckedMutex mutex_;  // a std::mutex that knows its holder in debug builds
    std::atomic<uint32_t> waiting_{0};
};

// std::lock_guard for the busy owner: lock_after_waiters on construction, unlock at the end.
class HandoffBusyGuard {
  public:
    explicit HandoffBusyGuard(HandoffMutex &mutex) : mutex_(mutex) { mutex_.lock_after_waiters(); }
    ~HandoffBusyGuard() { mutex_.unlock(); }
    HandoffBusyGuard(const HandoffBusyGuard &) = delete;
    HandoffBusyGuard &operator=(const HandoffBusyGuard &) = delete;

  private:
    HandoffMutex &mutex_;
};
