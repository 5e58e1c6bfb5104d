// The agent's health metrics file (the Prometheus text format the agent writes every few
// seconds) read back for a person on the board, with a one-line verdict, as `talvikctl
// health` shows it. Pure functions of the file's text, so they are easy to test.
#pragma once
#include <map>
#include <string>
#include <vector>

// One sample of the file: name{labels} value.
struct CtlSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
};

// The samples of a text in the Prometheus exposition format (comment and empty lines
// skipped; label values unescaped; NaN, +Inf and -Inf read as such). false, with the line
// number and what is wrong in *error, at the first line that is not a sample.
bool ctl_metrics_parse(const std::string &text, std::vector<CtlSample> *out, std::string *error);

// What `talvikctl health` prints for the samples of a file written `age_s` seconds ago:
// first the verdict line ("healthy: connected, 3870 cycles/s, 1 of 3 faults active" or
// "NOT HEALTHY: " and every reason: the file older than `max_age_s`, a thread that made no
// progress within the health window, the broker not connected, no acquisition cycles,
// or not an agent's file at all), then the figures. *healthy tells the verdict.
std::string ctl_health_render(const std::vector<CtlSample> &samples, double age_s, double max_age_s,
                              const std::string &path, bool *healthy);

// The longest age of a file before it counts as stale: three of the agent's periods
// (talvik_metrics_interval_seconds; 5 s when the file does not say).
double ctl_health_max_age(const std::vector<CtlSample> &samples);

// How old the figures are at wall-clock time now_s: from the time the agent says it wrote
// them (talvik_metrics_written_timestamp_seconds), which a copy of the file keeps, else
// from the file's modification time mtime_s. Never below 0.
double ctl_health_age(const std::vector<CtlSample> &samples, double mtime_s, double now_s);
