// Trends for `talvikctl watch`: each channel's calibrated values over the last minute of
// status reports, drawn as a sparkline beside the channel. Pure functions of the reports
// and the times they arrived, so they are easy to test. Single-threaded.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <utility>

// How far back a trend reaches, and how many characters draw it.
inline constexpr double kCtlTrendWindowS = 60;
inline constexpr int kCtlTrendWidth = 16;

// The values seen per channel id: (arrival time in seconds, value), oldest first.
struct CtlTrends {
    std::map<long, std::deque<std::pair<double, double>>> samples;
};

// Notes the value of every enabled channel of the report `json` that arrived at `now`
// (monotonic seconds), and forgets what is older than the window. Values that are null
// (the agent writes NaN and infinities so) are not noted; a text that is not a status
// report changes nothing.
void ctl_trends_add(CtlTrends *trends, const std::string &json, double now);

// The sparkline of channel `id` at `now`: kCtlTrendWidth characters, the last minute
// split into equal spans from the oldest (left) to the newest (right). A span shows the
// mean of its values as one of 8 levels between the lowest and the highest value of the
// minute: the block characters U+2581-U+2588 when `unicode`, else the digits 0-7. A span
// without values is a space; a minute of equal values sits at level 3. Empty when the
// channel has no values in the window.
std::string ctl_trend_sparkline(const CtlTrends &trends, long id, double now, bool unicode);

// What ctl_report_render needs to draw the trends: the trends, the current time and
// whether to use the block characters.
struct CtlTrendView {
    const CtlTrends *trends;
    double now;
    bool unicode;
};
