// Turning an "agent_data" status report into the readable table that `talvikctl watch`
// shows. Pure functions of the report text, so they are easy to test.
#pragma once
#include <string>

#include "ctl_trend.h"

// Renders the report `json` received `age_s` seconds ago as a table: a heading with the
// report's age and fault summary, then channels (id, name, enabled, raw, value, units),
// inputs, outputs and faults. `now_epoch` is the current wall-clock time, to say how far
// behind the report's own timestamp is. With `trends`, each enabled channel also shows
// the sparkline of its last minute (ctl_trend.h) between its value and its units. The
// table fits 80 columns (with trends, for units of up to 8 characters). A text that is
// not a status report gives a one-line explanation instead.
std::string ctl_report_render(const std::string &json, double age_s, long now_epoch, const std::string &vhost,
                              const CtlTrendView *trends = nullptr);
