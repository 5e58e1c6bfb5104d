// The status report's text under allocation failure: cJSON's allocator is replaced by one
// that fails one chosen allocation, and every allocation of a whole build is made to fail
// in turn. Each such build gives no report at all (or, were cJSON to survive the failure,
// the complete one) and leaves nothing allocated.
#include "core/status_report.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "board/board.h"
#include "board/db.h"
#include "fault/fault_ops.h"
#include "support/capture.h"
#include "support/store_reset.h"
#include "system/generic_board.h"

namespace {

// cJSON's allocations, counted; the one numbered fail_at (from 0) fails.
long allocations = 0;
long fail_at = -1;
long live_blocks = 0;

void *failing_malloc(size_t size) {
    if (allocations++ == fail_at) return nullptr;
    void *block = malloc(size);
    if (block) live_blocks++;
    return block;
}

void counting_free(void *block) {
    if (block) live_blocks--;
    free(block);
}

// cJSON allocates through the hooks while one of these lives.
class FailingAllocator {
  public:
    FailingAllocator() {
        cJSON_Hooks hooks{failing_malloc, counting_free};
        cJSON_InitHooks(&hooks);
    }
    ~FailingAllocator() { cJSON_InitHooks(nullptr); }
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;

    // Starts a build whose allocation number `n` fails (-1: none does).
    void fail(long n) {
        allocations = 0;
        live_blocks = 0;
        fail_at = n;
    }
};

class StatusReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_store_reset();
        OutputCapture quiet;
        generic_board_init(nullptr);
        // Faults on an ADC channel and on a digital input, so fault elements are built too.
        EXPECT_EQ(fault_add_notification(3, CODE_GREATER_THAN, 100, 7, "Overheat", 0.0f, 80.5f, 2.0f), 7);
        EXPECT_EQ(fault_add_notification(1, CODE_BOOLEAN_TRUE, 0, 8, "Door", 0.0f, 0.0f, 0.0f), 8);
    }
    void TearDown() override {
        OutputCapture quiet;
        generic_board_cleanup();
        test_store_reset();
    }
};

TEST_F(StatusReportTest, AnAllocationFailureAnywhereGivesNoReportAndLeaksNothing) {
    constexpr int64_t kTimestamp = 1700000000;
    FailingAllocator allocator;
    allocator.fail(-1);
    char *complete = status_report_build(kTimestamp);
    ASSERT_NE(complete, nullptr);
    const std::string expected = complete;
    cJSON_free(complete);
    const long total = allocations;
    ASSERT_EQ(live_blocks, 0);
    ASSERT_NE(expected.find(R"("faults":[{"id":7,"name":"Overheat",)"), std::string::npos) << expected;
    ASSERT_NE(expected.find(R"("total_faults":2,)"), std::string::npos) << expected;

    for (long n = 0; n < total; n++) {
        allocator.fail(n);
        char *text = status_report_build(kTimestamp);
        if (text) {
            EXPECT_TRUE(text == expected) << "allocation " << n << " of " << total << " failed, and the report was:\n"
                                          << text;
            cJSON_free(text);
        }
        EXPECT_EQ(live_blocks, 0) << "allocation " << n << " of " << total << " failed";
        if (HasFailure()) return;
    }
}

}  // namespace
