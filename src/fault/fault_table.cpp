// The fault table: a growable array of IoFault records kept in the order their ids were
// first added, and the 256 fault source records beside it.
//
// Locks: callers hold the fault lock (and, for changes, the monitor lock) when the table is
// the fault engine's, which debug builds assert; the table itself locks nothing. The
// storage is plain malloc/realloc memory because the records are trivially copyable and
// move with the storage.
#include "fault/fault_table.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "fault/fault_engine_internal.h"
#include "util/atomic_field.h"
#include "util/log.h"

// The engine's table is guarded by the fault lock; a table of the caller's own is not, and
// no table is a no-op. (The lock is asked first, so a caller that holds it never reads the
// engine's reference outside it.)
[[maybe_unused]] static bool guarded(const FaultTable *table) {
#ifndef NDEBUG
    return !table || fault_engine.lock.held_by_caller() || table != fault_engine.table;
#else
    (void)table;
    return true;
#endif
}

FaultTable *fault_table_create(uint16_t n) {
    auto *table = static_cast<FaultTable *>(calloc(1, sizeof(FaultTable)));
    if (!table) return nullptr;
    if (n > 0) {
        table->items = static_cast<IoFault *>(calloc(n, sizeof(IoFault)));
        if (!table->items) {
            free(table);
            return nullptr;
        }
        for (uint16_t i = 0; i < n; i++) {
            table->items[i].id = i;
            table->items[i].condition_operator = OP_LESS_THAN;
        }
        table->count = n;
        table->capacity = n;
    }
    return table;
}

void fault_table_free(FaultTable *table) {
    if (!table) return;
    free(table->items);
    free(table);
}

IoFault *fault_table_find(FaultTable *table, uint16_t id) {
    assert(guarded(table));
    if (!table || !table->items) return nullptr;
    for (uint16_t i = 0; i < table->count; i++)
        if (table->items[i].id == id) return &table->items[i];
    return nullptr;
}

void fault_table_add(FaultTable *table, const IoFault *fault) {
    assert(guarded(table));
    if (!table || !fault) return;
    if (!table->items && table->count != 0) {
        log_line(LOG_ERROR, "Fault table corruption detected: null array with non-zero count");
        table->count = 0;
        table->capacity = 0;
    }
    if (IoFault *existing = fault_table_find(table, fault->id)) {
        *existing = *fault;
        return;
    }
    if (table->count == UINT16_MAX) return;  // the count cannot grow further
    if (table->capacity <= table->count) {
        size_t capacity = table->capacity == 0 ? 4 : table->capacity * 2;
        auto *items = static_cast<IoFault *>(realloc(table->items, capacity * sizeof(IoFault)));
        if (!items) {
            log_line(LOG_ERROR, "Failed to reallocate memory for fault table");
            return;
        }
        table->items = items;
        table->capacity = capacity;
    }
    table->items[table->count] = *fault;
    table->count++;
}

void fault_table_remove(FaultTable *table, uint16_t id) {
    assert(guarded(table));
    if (!table || table->count == 0) return;
    IoFault *found = fault_table_find(table, id);
    if (!found) return;
    size_t index = static_cast<size_t>(found - table->items);
    size_t last = table->count - 1u;
    if (index < last) memmove(&table->items[index], &table->items[index + 1], (last - index) * sizeof(IoFault));
    table->count = static_cast<uint16_t>(last);
    if (last == 0) {
        free(table->items);
        table->items = nullptr;
        table->capacity = 0;
    } else if (last <= table->capacity / 2) {
        auto *items = static_cast<IoFault *>(realloc(table->items, last * sizeof(IoFault)));
        if (items) {
            table->items = items;
            table->capacity = last;
        }
    } else {
        table->capacity = last;
    }
}

uint32_t fault_table_status_bits(const FaultTable *table) {
    assert(guarded(table));
    uint32_t bits = 0;
    if (!table || !table->items) return 0;
    for (uint16_t i = 0; i < table->count; i++) {
        const IoFault &fault = table->items[i];
        if (fault.id < 32 && atomic_load_relaxed(fault.active)) bits |= 1u << fault.id;
    }
    return bits;
}
