// Indivisible access to plain fields that one thread writes and another reads without
// the lock that guards the record (channel and input values, fault `active` flags).
//
// The records stay plain, copyable structs (they are copied whole by the store and moved
// by the fault table's storage), so the fields are not std::atomic members; every access
// that may meet another thread goes through std::atomic_ref instead. Relaxed ordering is
// enough: no other field is read together with such a value.
#pragma once
#include <atomic>

template <typename T> inline T atomic_load_relaxed(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <typename T> inline void atomic_store_relaxed(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
