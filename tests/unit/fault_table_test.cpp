/*
 * Checks the fault table on its own, without board or engine: an array of records with a count and
 * a capacity, kept in insertion order and looked up by the full 16-bit id. Most behaviour is
 * driven by rows of add and remove steps replayed on a new table, followed by exact comparisons of
 * order, capacity and storage. The remaining tests cover whole-record replacement, the status
 * word, placeholder creation, null tables and a damaged count.
 */
#include "fault/fault_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"

namespace {

// One step applied to a table: add (id, active) or remove id.
struct Step {
    enum Kind { kAdd, kRemove } kind;
    uint16_t id;
    bool active = false;
    float threshold = 0.0f;  // tells replacements apart
};

// Steps run on a table created with no storage. The capacity is compared exactly, so a row breaks
// if the growth or shrink rule changes, even when the contents stay right.
struct TableCase {
    const char *what;
    std::vector<Step> steps;
    std::vector<uint16_t> order;  // ids in table order afterwards
    size_t capacity;
    bool has_storage;
};

std::vector<uint16_t> ids_of(const FaultTable &table) {
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < table.count; i++) ids.push_back(table.items[i].id);
    return ids;
}

// Fields not set here are zero, including condition_since and the two pointers. The threshold goes
// into threshold_max, where the replacement test reads it.
IoFault make_fault(uint16_t id, bool active = false, float threshold = 0.0f) {
    IoFault fault{};
    fault.id = id;
    fault.condition_operator = OP_GREATER_THAN;
    fault.threshold_max = threshold;
    fault.active = active;
    return fault;
}

void apply(FaultTable *table, const Step &step) {
    if (step.kind == Step::kAdd) {
        // A local is enough: the table stores its own copy of the record, which outlives this
        // block.
        IoFault fault = make_fault(step.id, step.active, step.threshold);
        fault_table_add(table, &fault);
    } else {
        fault_table_remove(table, step.id);
    }
}

// Growth starts at 4 and then doubles when the table is full; a removal sets the capacity to the
// remaining count. For 7, 3, 9 with 3 removed, count and capacity are both 2, so adding 4 finds
// the table full and doubles it to 4. Removing the last record drops the storage, and the next add
// starts at 4 again.
TEST(FaultTable, AddAndRemoveKeepOrderAndCapacity) {
    using S = Step;
    const TableCase cases[] = {
        {"three adds fit the first storage", {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}}, {7, 3, 9}, 4, true},
        {"fifth id grows 4 -> 8",
         {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kAdd, 1}, {S::kAdd, 2}},
         {7, 3, 9, 1, 2},
         8,
         true},
        {"ninth id grows 8 -> 16",
         {{S::kAdd, 1}, {S::kAdd, 2}, {S::kAdd, 3}, {S::kAdd, 4}, {S::kAdd, 5}, {S::kAdd, 6}, {S::kAdd, 7},
          {S::kAdd, 8}, {S::kAdd, 9}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         16,
         true},
        {"same id replaces in place", {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kAdd, 3}}, {7, 3, 9}, 4, true},
        {"middle removal closes the gap", {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kRemove, 3}}, {7, 9}, 2, true},
        {"first removal keeps order", {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kRemove, 7}}, {3, 9}, 2, true},
        {"missing id changes nothing", {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kRemove, 5}}, {7, 3, 9}, 4, true},
        {"removal from 5 of 8 sets capacity to count",
         {{S::kAdd, 1}, {S::kAdd, 2}, {S::kAdd, 3}, {S::kAdd, 4}, {S::kAdd, 5}, {S::kRemove, 1}},
         {2, 3, 4, 5},
         4,
         true},
        {"removal above half keeps the storage, capacity = count",
         {{S::kAdd, 1}, {S::kAdd, 2}, {S::kAdd, 3}, {S::kAdd, 4}, {S::kRemove, 2}},
         {1, 3, 4},
         3,
         true},
        {"only record removed releases storage", {{S::kAdd, 7}, {S::kRemove, 7}}, {}, 0, false},
        {"add after release allocates 4 again", {{S::kAdd, 7}, {S::kRemove, 7}, {S::kAdd, 8}}, {8}, 4, true},
        {"add after removal grows to twice the count",
         {{S::kAdd, 7}, {S::kAdd, 3}, {S::kAdd, 9}, {S::kRemove, 3}, {S::kAdd, 4}},
         {7, 9, 4},
         4,
         true},
        {"remove from an empty table", {{S::kRemove, 1}}, {}, 0, false},
        {"full 16-bit id compared", {{S::kAdd, 5}, {S::kAdd, 261}, {S::kRemove, 261}}, {5}, 1, true},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.what);
        FaultTable *table = fault_table_create(0);
        ASSERT_NE(table, nullptr);
        for (const Step &step : c.steps) apply(table, step);
        EXPECT_EQ(ids_of(*table), c.order);
        EXPECT_EQ(table->capacity, c.capacity);
        EXPECT_EQ(table->items != nullptr, c.has_storage);
        // Holds after any sequence of steps; a larger count would let readers run past the
        // storage.
        EXPECT_LE(table->count, table->capacity);
        fault_table_free(table);
    }
}

// The old record is active and carries a time and a threshold of its own, so anything left over
// from it would show in the checks.
TEST(FaultTable, ReplacementTakesTheWholeNewRecord) {
    FaultTable *table = fault_table_create(0);
    IoFault first = make_fault(7);
    IoFault second = make_fault(3, /*active=*/true, 1.0f);
    second.condition_since = timespec{12, 34};
    fault_table_add(table, &first);
    fault_table_add(table, &second);

    IoFault replacement = make_fault(3, /*active=*/false, 2.5f);
    fault_table_add(table, &replacement);

    // Stops the test if the replacement was lost or appended, before items[1] is read.
    ASSERT_EQ(table->count, 2);
    const IoFault &stored = table->items[1];
    EXPECT_EQ(stored.id, 3);
    EXPECT_FALSE(stored.active);
    EXPECT_EQ(stored.condition_since.tv_sec, 0);
    EXPECT_EQ(stored.condition_since.tv_nsec, 0);
    EXPECT_EQ(stored.threshold_max, 2.5f);
    // The lookup returns the address inside the array, not a copy, and the replaced record is
    // still at index 1.
    EXPECT_EQ(fault_table_find(table, 3), &table->items[1]);
    fault_table_free(table);
}

// A fault sets bit number id if it is active and its id is below 32. Ids 0 and 5 give 1 + 32 =
// 0x21; id 40 must be skipped, not wrapped to bit 8. Likewise 288 is a multiple of 32 and must not
// set bit 0.
TEST(FaultTable, StatusBitsByIdOfActiveFaults) {
    struct BitsCase {
        const char *what;
        std::vector<std::pair<uint16_t, bool>> faults;  // id, active
        uint32_t bits;
    };
    const BitsCase cases[] = {
        {"ids 0, 5 and 40 active", {{0, true}, {5, true}, {40, true}}, 0x21},
        {"inactive faults contribute nothing", {{0, false}, {5, true}, {6, false}}, 0x20},
        {"bit by id, not position", {{31, true}, {1, true}}, 0x80000002u},
        {"id 32 and above never", {{32, true}, {288, true}, {65535, true}}, 0},
        {"empty table", {}, 0},
    };
    for (const BitsCase &c : cases) {
        SCOPED_TRACE(c.what);
        FaultTable *table = fault_table_create(0);
        for (auto [id, active] : c.faults) {
            IoFault fault = make_fault(id, active);
            fault_table_add(table, &fault);
        }
        EXPECT_EQ(fault_table_status_bits(table), c.bits);
        fault_table_free(table);
    }
    EXPECT_EQ(fault_table_status_bits(nullptr), 0u);
}

// Creating with a count gives that many inert records with ids 0, 1, 2 and so on, and a capacity
// equal to the count instead of the usual first step of 4.
TEST(FaultTable, CreateWithPlaceholders) {
    FaultTable *empty = fault_table_create(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->capacity, 0u);
    EXPECT_EQ(empty->items, nullptr);
    fault_table_free(empty);

    FaultTable *table = fault_table_create(3);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 3);
    EXPECT_EQ(table->capacity, 3u);
    for (uint16_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const IoFault &f = table->items[i];
        EXPECT_EQ(f.id, i);
        EXPECT_EQ(f.condition_operator, static_cast<uint32_t>(OP_LESS_THAN));
        EXPECT_EQ(f.fault_direction, 0);
        EXPECT_EQ(f.threshold_min, 0.0f);
        EXPECT_EQ(f.threshold_max, 0.0f);
        EXPECT_EQ(f.hysteresis, 0.0f);
        EXPECT_EQ(f.delay_ms, 0u);
        EXPECT_FALSE(f.active);
        EXPECT_EQ(f.monitored_value, nullptr);
        EXPECT_EQ(f.callback, nullptr);
    }
    // A full table grows by doubling on the next add.
    IoFault extra = make_fault(10);
    fault_table_add(table, &extra);
    EXPECT_EQ(table->count, 4);
    // Twice the full capacity of 3. The step to 4 applies to a table without storage.
    EXPECT_EQ(table->capacity, 6u);
    fault_table_free(table);
}

// The operations accept a null table: the three calls do nothing and the lookup reports no match.
TEST(FaultTable, AbsentTableIsIgnored) {
    IoFault fault = make_fault(1);
    fault_table_add(nullptr, &fault);
    fault_table_remove(nullptr, 1);
    fault_table_free(nullptr);
    EXPECT_EQ(fault_table_find(nullptr, 1), nullptr);
}

TEST(FaultTable, NullStorageWithCountIsRepaired) {
    FaultTable *table = fault_table_create(0);
    table->count = 3;  // corrupted: no storage behind the count
    // Descriptor 2 is standard error, where the message is expected.
    OutputCapture err(2);
    IoFault fault = make_fault(9);
    fault_table_add(table, &fault);
    EXPECT_EQ(err.take_lines(),
              std::vector<std::string>{"Fault table corruption detected: null array with non-zero count"});
    // The false count was dropped before the add, so the new fault is the first and sole record,
    // and the capacity starts at 4 as for an empty table.
    EXPECT_EQ(ids_of(*table), std::vector<uint16_t>{9});
    EXPECT_EQ(table->capacity, 4u);
    fault_table_free(table);
}

}  // namespace
