// The lock owners that debug builds record, so that "the caller holds X" can be asserted:
// CheckedMutex and HandoffMutex know their holder after every way of taking them, another
// thread never counts as the holder, and a broken contract stops a debug build. Release
// builds record nothing (NDEBUG): there these tests are skipped.
#include "util/lock_owner.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "board/board.h"
#include "fault/fault_engine_internal.h"
#include "fault/fault_ops.h"
#include "fault/fault_table.h"
#include "util/handoff_mutex.h"

namespace {

#ifndef NDEBUG

// Whether another thread sees itself as the holder.
template <typename Mutex> bool held_by_other_thread(const Mutex &mutex) {
    bool held = true;
    std::thread([&] { held = mutex.held_by_caller(); }).join();
    return held;
}

// Every way of taking each lock, checked from the holder and from another thread.
template <typename Mutex> void check_every_way(Mutex &mutex, const std::function<void(Mutex &)> &take) {
    EXPECT_FALSE(mutex.held_by_caller());
    take(mutex);
    EXPECT_TRUE(mutex.held_by_caller());
    EXPECT_FALSE(held_by_other_thread(mutex));
    mutex.unlock();
    EXPECT_FALSE(mutex.held_by_caller());
}

TEST(LockOwner, CheckedMutexKnowsItsHolder) {
    CheckedMutex mutex;
    check_every_way<CheckedMutex>(mutex, [](CheckedMutex &m) { m.lock(); });
    check_every_way<CheckedMutex>(mutex, [](CheckedMutex &m) { ASSERT_TRUE(m.try_lock()); });
    // Held elsewhere: try_lock fails and records nothing.
    mutex.lock();
    std::thread([&] {
        EXPECT_FALSE(mutex.try_lock());
        EXPECT_FALSE(mutex.held_by_caller());
    }).join();
    mutex.unlock();
}

TEST(LockOwner, HandoffMutexKnowsItsHolder) {
    HandoffMutex mutex;
    check_every_way<HandoffMutex>(mutex, [](HandoffMutex &m) { m.lock(); });
    check_every_way<HandoffMutex>(mutex, [](HandoffMutex &m) { m.lock_after_waiters(); });
    check_every_way<HandoffMutex>(mutex, [](HandoffMutex &m) { ASSERT_TRUE(m.try_lock()); });
    {
        HandoffBusyGuard guard(mutex);
        EXPECT_TRUE(mutex.held_by_caller());
    }
    EXPECT_FALSE(mutex.held_by_caller());
}

// A caller that breaks a contract is stopped where the contract is written: a fault
// operation with the fault lock already held (which would deadlock a running pass), a look
// into the store's table without it.
TEST(LockOwnerDeathTest, BrokenContractsStopADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard guard(fault_engine.lock);
            (void)fault_remove(1);  // never returns: the check stops the process
        },
        "holds_no_store_lock");
    EXPECT_DEATH(
        {
            FaultTable *table = fault_table_create(0);
            fault_engine.table = table;
            (void)fault_table_find(fault_engine.table, 1);
        },
        "guarded");
}

#else

TEST(LockOwner, RecordedInDebugBuildsOnly) { GTEST_SKIP() << "release build: lock owners are not recorded"; }

#endif

}  // namespace
