// Fault detection, one record and one pass at a time: the six conditions with their
// hysteresis, the delay timer on the monotonic clock, records without a watched value,
// and the change hook a pass calls beside each fault's callback.
#include "fault/fault_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/fault_records.h"
#include "util/atomic_field.h"

namespace {

// Ordered comparisons with NaN are false, so the NaN cases below pin down which way each test is
// phrased. out_of_range starts to hold on NaN, while the other ranged conditions do not.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What each callback saw: the fault's id and its `active` flag at the time of the call.
struct Call {
    uint16_t id;
    bool active;
    bool operator==(const Call &) const = default;
};
// Shared by every test here, so a test that checks it clears it first. record_hook appends to the
// same list, which makes the order of callbacks and hook calls visible.
std::vector<Call> calls;

// Reads the flag during the call, so a recorded entry proves that `active` already had its new
// state when the callback ran.
int record_call(IoFault *fault) {
    calls.push_back({fault->id, atomic_load_relaxed(fault->active)});
    return 0;
}

// The base of 100 s keeps every time distinct from the all-zero timespec that means "no timer
// running", even for ms 0. For example, 1510 gives {101, 510000000}. Negative arguments would give
// a negative nanosecond part, so pass 0 or more.
timespec at_ms(int64_t ms) { return timespec{100 + ms / 1000, static_cast<long>(ms % 1000) * 1000000}; }

struct Pass {
    float value;
    bool active;  // expected after the pass
};

// One record and the values fed to it in order; state carries over from pass to pass, so the order
// of `passes` matters. greater_than compares with hi and less_than with lo, so the unused bound is
// simply 0 in those rows.
struct DetectCase {
    const char *what;
    uint32_t op;
    float lo, hi, h;
    bool start_active;
    std::vector<Pass> passes;
};

// Every pass changes the state exactly as expected, every change calls the callback once
// with the new state, and every activation (no delay) prints the immediate-trigger line.
TEST(FaultDetection, ConditionsAndHysteresis) {
    // Activation uses the bare threshold and hysteresis only moves the clearing limit. With hi 50
    // and h 5 a fault starts above 50, survives 45.0 and clears at 44.9. With h -5 the limit
    // becomes 55, so 54.9 clears a fault that 50.1 had raised. For out_of_range 10 to 20 with h 1,
    // an active fault clears only once the value is back within 11 to 19. A NaN hysteresis makes
    // the limit NaN, so 60.0 raises the fault and the same 60.0 clears it on the next pass.
    const DetectCase cases[] = {
        {"greater_than h 5",
         OP_GREATER_THAN,
         0,
         50,
         5,
         false,
         {{50.0f, false}, {50.1f, true}, {46.0f, true}, {45.0f, true}, {44.9f, false}, {50.0f, false}}},
        {"greater_than h 0 clears at the threshold", OP_GREATER_THAN, 0, 50, 0, false, {{50.1f, true}, {50.0f, false}}},
        {"greater_than negative h clears above hi",
         OP_GREATER_THAN,
         0,
         50,
         -5,
         false,
         {{50.1f, true}, {54.9f, false}, {55.0f, true}, {55.0f, true}}},
        {"less_than h 2",
         OP_LESS_THAN,
         10,
         0,
         2,
         false,
         {{10.0f, false}, {9.9f, true}, {11.9f, true}, {12.0f, true}, {12.1f, false}}},
        {"less_than h 0", OP_LESS_THAN, 10, 0, 0, false, {{9.9f, true}, {10.0f, false}}},
        {"in_range h 1 below",
         OP_IN_RANGE,
         10,
         20,
         1,
         false,
         {{9.99f, false}, {10.0f, true}, {9.5f, true}, {9.0f, true}, {8.9f, false}}},
        {"in_range h 1 above",
         OP_IN_RANGE,
         10,
         20,
         1,
         false,
         {{20.01f, false}, {20.0f, true}, {20.5f, true}, {21.0f, true}, {21.1f, false}}},
        {"in_range h 0",
         OP_IN_RANGE,
         10,
         20,
         0,
         false,
         {{10.0f, true}, {9.99f, false}, {20.0f, true}, {20.01f, false}}},
        {"out_of_range h 1",
         OP_OUT_OF_RANGE,
         10,
         20,
         1,
         false,
         {{10.0f, false},
          {20.0f, false},
          {9.9f, true},
          {10.5f, true},
          {19.5f, true},
          {11.0f, false},
          {20.1f, true},
          {19.0f, false}}},
        {"out_of_range h 0",
         OP_OUT_OF_RANGE,
         10,
         20,
         0,
         false,
         {{20.1f, true}, {20.0f, false}, {9.99f, true}, {10.0f, false}}},
        {"boolean_true exactly 1.0",
         OP_BOOLEAN_TRUE,
         0,
         0,
         0,
         false,
         {{0.999f, false}, {1.0f, true}, {1.0f, true}, {0.0f, false}, {2.0f, false}}},
        {"boolean_true ignores hysteresis", OP_BOOLEAN_TRUE, 0, 0, 5, false, {{1.0f, true}, {0.5f, false}}},
        {"boolean_false exactly 0.0",
         OP_BOOLEAN_FALSE,
         0,
         0,
         0,
         false,
         {{1.0f, false}, {0.0f, true}, {1.0f, false}, {-0.0f, true}, {0.001f, false}}},
        {"NaN makes out_of_range hold",
         OP_OUT_OF_RANGE,
         10,
         20,
         0,
         false,
         {{kNaN, true}, {kNaN, true}, {15.0f, false}}},
        {"NaN keeps out_of_range with h active",
         OP_OUT_OF_RANGE,
         10,
         20,
         1,
         false,
         {{kNaN, true}, {kNaN, true}, {15.0f, false}}},
        {"NaN never holds greater_than", OP_GREATER_THAN, 0, 50, 0, false, {{kNaN, false}}},
        {"NaN never holds less_than", OP_LESS_THAN, 10, 0, 0, false, {{kNaN, false}}},
        {"NaN never holds in_range", OP_IN_RANGE, 10, 20, 0, false, {{kNaN, false}}},
        {"NaN clears greater_than with h", OP_GREATER_THAN, 0, 50, 5, false, {{60.0f, true}, {kNaN, false}}},
        {"NaN keeps less_than with h", OP_LESS_THAN, 10, 0, 2, false, {{5.0f, true}, {kNaN, true}}},
        {"NaN keeps in_range with h", OP_IN_RANGE, 10, 20, 1, false, {{15.0f, true}, {kNaN, true}}},
        {"NaN threshold: greater_than never holds", OP_GREATER_THAN, 0, kNaN, 0, false, {{1e30f, false}}},
        {"NaN hysteresis is used as is", OP_GREATER_THAN, 0, 50, kNaN, false, {{60.0f, true}, {60.0f, false}}},
        {"unknown operator clears an active fault", 9, 0, 0, 0, true, {{0.0f, false}, {1.0f, false}}},
        {"unknown operator never holds", 6, 0, 0, 0, false, {{0.0f, false}, {1.0f, false}, {kNaN, false}}},
    };
    for (const DetectCase &c : cases) {
        SCOPED_TRACE(c.what);
        float value = 0.0f;
        // The record watches `value` through a pointer, so the assignment in the pass loop is all
        // that is needed to feed it. Delay 0 selects immediate triggering.
        IoFault fault = make_fault(4, c.op, c.lo, c.hi, c.h, 0, &value, record_call);
        // Starting active lets a case open with a clearing: the unknown-operator row expects one
        // callback with false and no printed line.
        fault.active = c.start_active;
        calls.clear();
        std::vector<Call> expected_calls;
        std::vector<std::string> expected_lines;
        bool was_active = c.start_active;
        OutputCapture out;
        int64_t t = 0;
        for (const Pass &pass : c.passes) {
            SCOPED_TRACE(pass.value);
            value = pass.value;
            evaluate_at(&fault, at_ms(t += 10));
            EXPECT_EQ(fault.active, pass.active);
            // A fault without delay must never start its timer. Checking the seconds is enough,
            // because at_ms yields at least 100 s.
            EXPECT_EQ(fault.condition_since.tv_sec, 0);
            // Expectations follow from changes of state, not from the state itself: both
            // directions call the callback, but only an activation prints. A pass that leaves the
            // state alone adds nothing, so comparing whole lists at the end also catches surplus
            // calls.
            if (pass.active != was_active) expected_calls.push_back({4, pass.active});
            if (pass.active && !was_active) expected_lines.push_back("Fault ID 4 triggered immediately");
            was_active = pass.active;
        }
        EXPECT_EQ(calls, expected_calls);
        EXPECT_EQ(out.take_lines(), expected_lines);
    }
}

// Hysteresis is read afresh in each evaluation rather than fixed at activation. At 48.0 the fault
// is held by the limit 50 - 5 = 45; once h is 0 the limit is 50 and the same value clears it.
TEST(FaultDetection, HysteresisSetToZeroWhileActive) {
    float value = 50.1f;
    IoFault fault = make_fault(1, OP_GREATER_THAN, 0, 50, 5, 0, &value, record_call);
    OutputCapture out;
    evaluate_at(&fault, at_ms(0));
    value = 48.0f;
    evaluate_at(&fault, at_ms(10));
    EXPECT_TRUE(fault.active);
    fault.hysteresis = 0.0f;
    evaluate_at(&fault, at_ms(20));
    EXPECT_FALSE(fault.active);
}

// A null watched value must end the evaluation before anything is touched. The timer start {5, 6}
// is an arbitrary marker, and at 101 s the 100 ms delay has long passed, so any handling of the
// state or timer could show up as a change.
TEST(FaultDetection, WithoutWatchedValueNothingChanges) {
    IoFault fault = make_fault(2, OP_BOOLEAN_FALSE, 0, 0, 0, 100, nullptr, record_call);
    fault.active = true;
    fault.condition_since = timespec{5, 6};
    calls.clear();
    evaluate_at(&fault, at_ms(1000));
    EXPECT_TRUE(fault.active);
    EXPECT_EQ(fault.condition_since.tv_sec, 5);
    EXPECT_EQ(fault.condition_since.tv_nsec, 6);
    EXPECT_TRUE(calls.empty());
}

// A delayed fault: the pass times (in ms after the start) and whether the condition holds
// at each, with the state expected afterwards.
struct TimedPass {
    int64_t ms;
    bool holds;
    bool active;
    // False both while the condition does not hold and once the fault is active, since activation
    // clears the timer.
    bool timing;  // condition_since set after the pass
};

struct DelayCase {
    const char *what;
    uint32_t delay_ms;
    std::vector<TimedPass> passes;
};

TEST(FaultDetection, DelaysOnTheMonotonicClock) {
    // The wait ends when the elapsed time reaches the delay, inclusive. In the restart row the
    // pass at 200 drops the timer and the one at 210 sets it anew, so 500 is only 290 ms in, 709
    // is 499 ms in, and 710 fires. Delay 1 shows that the pass starting the timer never triggers,
    // nor does a second one at the same instant.
    const DelayCase cases[] = {
        {"500 ms held throughout", 500,
         {{0, true, false, true}, {10, true, false, true}, {490, true, false, true}, {499, true, false, true},
          {500, true, true, false}, {510, true, true, false}}},
        {"one pass not holding restarts the wait", 500,
         {{0, true, false, true}, {200, false, false, false}, {210, true, false, true}, {500, true, false, true},
          {709, true, false, true}, {710, true, true, false}}},
        {"delay 1 needs a second pass", 1, {{0, true, false, true}, {0, true, false, true}, {10, true, true, false}}},
        {"clearing takes no delay", 100,
         {{0, true, false, true}, {100, true, true, false}, {110, false, false, false}, {120, true, false, true}}},
    };
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(c.what);
        float value = 0.0f;
        IoFault fault = make_fault(7, OP_GREATER_THAN, 0, 10, 0, c.delay_ms, &value, record_call);
        calls.clear();
        OutputCapture out;
        std::vector<std::string> expected_lines;
        bool was_active = false;
        for (const TimedPass &pass : c.passes) {
            SCOPED_TRACE(pass.ms);
            // The values sit on either side of the threshold 10, and with h 0 a pass at 9 clears
            // an active fault at once.
            value = pass.holds ? 11.0f : 9.0f;
            timespec now = at_ms(pass.ms);
            evaluate_at(&fault, now);
            EXPECT_EQ(fault.active, pass.active);
            // Both fields are checked because only an all-zero timespec stands for "not timing".
            EXPECT_EQ(fault.condition_since.tv_sec != 0 || fault.condition_since.tv_nsec != 0, pass.timing);
            if (pass.active && !was_active)
                expected_lines.push_back("Fault ID 7 triggered after delay of " + std::to_string(c.delay_ms) + " ms");
            was_active = pass.active;
        }
        EXPECT_EQ(out.take_lines(), expected_lines);
    }
}

// Elapsed time is computed from separate second and nanosecond differences, so this crosses a
// second boundary where the nanosecond part goes negative. Truncation toward zero then lets the
// delay end a fraction of a millisecond early.
TEST(FaultDetection, DelayTimerStartsAtTheFirstHoldingPass) {
    float value = 11.0f;
    IoFault fault = make_fault(7, OP_GREATER_THAN, 0, 10, 0, 500, &value, record_call);
    const timespec start{100, 900000000};
    evaluate_at(&fault, start);
    EXPECT_EQ(fault.condition_since.tv_sec, start.tv_sec);
    EXPECT_EQ(fault.condition_since.tv_nsec, start.tv_nsec);
    // (101 - 100) * 1000 + (399999999 - 900000000) / 1000000 truncates to 1000 - 500:
    // 499.999999 ms count as 500.
    OutputCapture out;
    evaluate_at(&fault, timespec{101, 399999999});
    EXPECT_TRUE(fault.active);
    EXPECT_EQ(out.take_lines(), std::vector<std::string>{"Fault ID 7 triggered after delay of 500 ms"});
}

// The two trigger messages differ in one condition: the delayed one is tied to having a callback,
// the immediate one is not. Activation itself happens either way.
TEST(FaultDetection, DelayedFaultWithoutCallbackActivatesSilently) {
    float value = 11.0f;
    IoFault fault = make_fault(8, OP_GREATER_THAN, 0, 10, 0, 20, &value, record_call);
    fault.callback = nullptr;
    OutputCapture out;
    evaluate_at(&fault, at_ms(0));
    evaluate_at(&fault, at_ms(20));
    EXPECT_TRUE(fault.active);
    EXPECT_EQ(out.take(), "");

    // Without a delay the trigger line is printed even without a callback.
    IoFault immediate = make_fault(9, OP_GREATER_THAN, 0, 10, 0, 0, &value, record_call);
    immediate.callback = nullptr;
    evaluate_at(&immediate, at_ms(0));
    EXPECT_TRUE(immediate.active);
    EXPECT_EQ(out.take(), "Fault ID 9 triggered immediately\n");
}

// The thread: started, it sees value changes within a few passes, calls the callback on
// the detection thread, follows set_table, and ends on stop.


// A pass calls the hook for each fault that changed, right after that fault's callback,
// and for no other.
struct HookCall {
    uint16_t id;
    FaultChange change;
    bool active;
    // Stays 0 when the hook supplies no mark function.
    uint64_t mark;
    bool operator==(const HookCall &) const = default;
};

// `context` must point to a vector of HookCall. Adding 1000 to the id sets hook entries apart from
// callback entries in `calls`, which works while fault ids stay below 1000.
void record_hook(const IoFault &fault, FaultChange change, uint64_t mark, void *context) {
    static_cast<std::vector<HookCall> *>(context)->push_back({fault.id, change, atomic_load_relaxed(fault.active), mark});
    calls.push_back({static_cast<uint16_t>(1000 + fault.id), atomic_load_relaxed(fault.active)});
}

TEST(FaultDetection, APassCallsTheHookForEachChangeAfterTheCallback) {
    // The four records share these two floats by pointer, so changing them between passes drives
    // the whole table. They must outlive the table's use.
    float high = 60.0f, low = 5.0f;
    FaultTable *table = fault_table_create(0);
    ASSERT_NE(table, nullptr);
    const IoFault faults[] = {
        make_fault(1, OP_GREATER_THAN, 0, 50, 0, 0, &high, record_call),        // activates
        make_fault(2, OP_GREATER_THAN, 0, 50, 0, 0, &low, record_call),         // stays idle
        make_fault(3, OP_GREATER_THAN, 0, 50, 0, 0, &low, record_call, true),   // clears
        make_fault(4, OP_LESS_THAN, 10, 0, 0, 500, &low, record_call),          // starts its timer
    };
    // Evaluation follows the order of adding, and the expected lists below depend on it.
    for (const IoFault &fault : faults) fault_table_add(table, &fault);
    std::vector<HookCall> hooked;
    // Without a third member there is no mark function, so the changes arrive with mark 0.
    const FaultChangeHook hook{record_hook, &hooked};
    calls.clear();

    OutputCapture out;
    FaultPassResult result = fault_detection_pass(table, &hook);
    EXPECT_EQ(result.evaluated, 4u);
    // The count reflects the state after the pass: fault 1 is active, fault 3 has just cleared,
    // and fault 4 is only timing, which does not count as active.
    EXPECT_EQ(result.active, 1u);
    EXPECT_EQ(hooked, (std::vector<HookCall>{{1, FaultChange::activated, true, 0}, {3, FaultChange::cleared, false, 0}}));
    // Each callback is directly followed by its hook call, fault by fault, rather than all hooks
    // running at the end of the pass.
    EXPECT_EQ(calls, (std::vector<Call>{{1, true}, {1001, true}, {3, false}, {1003, false}}));
    EXPECT_EQ(out.take_lines(), std::vector<std::string>{"Fault ID 1 triggered immediately"});

    // With a mark, each change carries what the mark gave right before its evaluation
    // (a count that the mark itself advances here, so each evaluation sees its own).
    hooked.clear();
    // Fault 4 stops holding at 60 as well, but it was never active, so dropping its timer is no
    // change and reaches neither callback nor hook.
    high = 40.0f;
    low = 60.0f;  // fault 2 activates, fault 3 activates again, fault 1 clears
    uint64_t marks = 100;
    // One context pointer serves both the hook and the mark function, so this bundles what each of
    // them needs.
    struct Marked {
        std::vector<HookCall> *hooked;
        uint64_t *marks;
    } marked{&hooked, &marks};
    // The lambdas capture nothing and reach their state only through `context`. The mark function
    // increments before returning, so the first evaluation sees 101, not 100.
    const FaultChangeHook marking{[](const IoFault &fault, FaultChange change, uint64_t mark, void *context) {
                                      record_hook(fault, change, mark, static_cast<Marked *>(context)->hooked);
                                  },
                                  &marked, [](void *context) { return ++*static_cast<Marked *>(context)->marks; }};
    fault_detection_pass(table, &marking);
    EXPECT_EQ(hooked, (std::vector<HookCall>{{1, FaultChange::cleared, false, 101},
                                             {2, FaultChange::activated, true, 102},
                                             {3, FaultChange::activated, true, 103}}));
    out.take_lines();
    high = 60.0f;
    low = 5.0f;
    fault_detection_pass(table, nullptr);  // back to 1 active, 2 and 3 cleared

    // Without a hook (or a table) a pass only evaluates.
    hooked.clear();
    high = 40.0f;
    // Fault 1 clears at 40. Fault 4 holds again at 5 but stays inactive, provided its 500 ms delay
    // has not run out since the previous pass; these passes take no time argument, so real time
    // counts here.
    EXPECT_EQ(fault_detection_pass(table, nullptr).active, 0u);
    EXPECT_TRUE(hooked.empty());
    // A null table is accepted even with a hook present and yields a result of zero evaluations.
    EXPECT_EQ(fault_detection_pass(nullptr, &hook).evaluated, 0u);
    fault_table_free(table);
}

}  // namespace
