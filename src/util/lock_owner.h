// Which thread holds a lock, recorded in debug builds (NDEBUG not defined), so that a
// function whose contract says "the caller holds X" can check it:
//     assert(fault_engine.lock.held_by_caller());
// and one that takes X itself can check that its caller does not already hold it.
// Release builds record nothing and declare no held_by_caller: the check exists only
// inside assert, which they compile out.
//
// LockOwner is the record a lock type keeps beside its mutex; CheckedMutex is a std::mutex
// with one (the fault lock, and inside HandoffMutex, handoff_mutex.h, for config_lock,
// adc_lock and io_lock). Both stay constant-initialised, as the locks of the static store
// must.
//
// The owner is written by the holding thread right after it takes the lock and cleared
// right before it lets go, with relaxed atomics: a thread that asks reads its own writes,
// and no other thread ever writes its id, so the answer is exact for the asking thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <type_traits>

static_assert(std::is_integral_v<pthread_t>, "a thread is recorded as its pthread_t");

class LockOwner {
  public:
    constexpr LockOwner() = default;
    LockOwner(const LockOwner &) = delete;
    LockOwner &operator=(const LockOwner &) = delete;

#ifndef NDEBUG
    // The calling thread has just taken the lock.
    void taken() { owner_.store(pthread_self(), std::memory_order_relaxed); }
    // The calling thread is about to let go of the lock.
    void released() { owner_.store(kNobody, std::memory_order_relaxed); }
    // Whether the calling thread holds the lock.
    bool is_caller() const { return owner_.load(std::memory_order_relaxed) == pthread_self(); }

  private:
    static constexpr pthread_t kNobody = 0;  // glibc never gives a thread this id
    std::atomic<pthread_t> owner_{kNobody};
#else
    void taken() {}
    void released() {}
#endif
};

// A std::mutex that knows its holder in debug builds. BasicLockable and Lockable, so
// std::lock_guard and std::unique_lock work with it; never taken recursively.
class CheckedMutex {
  public:
    constexpr CheckedMutex() = default;
    CheckedMutex(const CheckedMutex &) = delete;
    CheckedMutex &operator=(const CheckedMutex &) = delete;

    void lock() {
        mutex_.lock();
        owner_.taken();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        owner_.taken();
        return true;
    }
    void unlock() {
        owner_.released();
        mutex_.unlock();
    }
#ifndef NDEBUG
    // Whether the calling thread holds the lock (debug builds only; use inside assert).
    bool held_by_caller() const { return owner_.is_caller(); }
#endif

  private:
    std::mutex mutex_;
    LockOwner owner_;
};
