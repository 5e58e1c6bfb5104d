// A test capture read back the way talvikctl reads one (for the tests of talvikctl's
// capture commands, which link talvikctl's library).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/capture_fixture.h"
#include "talvikctl/ctl_capture_file.h"

// The capture `description` encoded by the agent's encoder and decoded by talvikctl;
// nullptr and a test failure when either refuses it.
inline CtlCapturePtr test_capture_parse(const TestCapture &description) {
    std::string error;
    CtlCapturePtr capture = ctl_capture_parse(test_capture_body(description), &error);
    EXPECT_TRUE(capture) << error;
    return capture;
}
