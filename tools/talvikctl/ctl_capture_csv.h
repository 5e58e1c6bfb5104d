// A capture as CSV, for spreadsheets and pandas (`talvikctl capture show --csv`): one row
// per sweep, comma-separated, a heading row, no quoting needed (every cell is a number or
// a time stamp):
//
//   sweep          the sweep's index, from 0
//   t_s            seconds from the first trigger's sweep (negative before it), to the us
//   time_utc       the sweep's wall-clock time, ISO 8601 in UTC to the microsecond
//   chN_reading    channel N's converter reading 0-1023; empty where it was not read
//   chN_avg        the moving average of its readings (the status report's "raw")
//   chN_value      the calibrated value (the status report's "value"), as the agent
//                  computes it; empty while there is none (NaN)
//   inN_state      input N's logical state 0 or 1; empty where it was not read
//
// Floats are written with 9 significant digits, which read back as the same float.
#pragma once
#include <cstdio>

#include "capture/capture_format.h"

// Writes the CSV to `out`. false when writing fails or the values cannot be computed.
bool ctl_capture_write_csv(const Capture &capture, FILE *out);
