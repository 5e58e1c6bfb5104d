// The texts `talvikctl capture list` and `talvikctl capture show` print: one row per
// capture, and the summary of one (trigger, window, sweep pace, every trigger recorded,
// every channel with its calibration, readings and values, every input). Pure functions
// of the decoded capture.
#pragma once
#include <string>

#include "ctl_capture_file.h"

// The heading of the list and one row of it, each ending with a line break.
std::string ctl_capture_list_heading();
std::string ctl_capture_list_row(const CtlCapture &capture);

// The summary of one capture, several lines, each ending with a line break.
std::string ctl_capture_summary(const CtlCapture &capture);

// A calibration in a few words: "linear a=0.1 b=-20", "fscale (100, 0) to (900, 10)
// curve 1, zero below 5", "code 9 (the average as it is)".
std::string ctl_calibration_text(const Calibration &calibration);
