// Sparklines of the channels' values for `talvikctl watch`. No state of its own.
#include "ctl_trend.h"

#include <cjson/cJSON.h>

#include <cmath>

#include "util/raii.h"

namespace {

// Levels 0-7, lowest first: the block characters (3 bytes of UTF-8 each) and the digits.
constexpr const char *kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr const char *kDigits = "01234567";
// Used when the lowest and highest values are equal, where scaling would divide by zero.
constexpr int kFlatLevel = 3;

// A null object or a missing key gives nullptr, which the cJSON type tests accept as "no match",
// so lookups need no checks between them.
const cJSON *member(const cJSON *object, const char *key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

}  // namespace

void ctl_trends_add(CtlTrends *trends, const std::string &json, double now) {
    CjsonPtr report(cJSON_ParseWithLength(json.data(), json.size()));
    const cJSON *type = report ? member(report.get(), "message_type") : nullptr;
    if (!cJSON_IsString(type) || std::string(type->valuestring) != "system_status") return;
    const cJSON *channel;
    cJSON_ArrayForEach(channel, member(report.get(), "adc_channels")) {
        const cJSON *id = member(channel, "id");
        const cJSON *value = member(channel, "value");
        if (!cJSON_IsTrue(member(channel, "enabled")) || !cJSON_IsNumber(id) || !cJSON_IsNumber(value)) continue;
        if (!std::isfinite(id->valuedouble) || !std::isfinite(value->valuedouble)) continue;
        // Appending keeps a channel oldest first as long as `now` does not go backwards; the
        // trimming below relies on that.
        trends->samples[static_cast<long>(id->valuedouble)].emplace_back(now, value->valuedouble);
    }
    // Runs over the stored channels, not the reported ones, so a channel that was disabled or
    // dropped from the reports ages out too.
    for (auto &[id, values] : trends->samples) {
        while (!values.empty() && values.front().first < now - kCtlTrendWindowS) values.pop_front();
    }
}

std::string ctl_trend_sparkline(const CtlTrends &trends, long id, double now, bool unicode) {
    auto found = trends.samples.find(id);
    if (found == trends.samples.end()) return "";
    double sum[kCtlTrendWidth] = {};
    int count[kCtlTrendWidth] = {};
    double low = INFINITY, high = -INFINITY;
    const double start = now - kCtlTrendWindowS;
    for (const auto &[time, value] : found->second) {
        if (time < start || time > now) continue;
        // A span is 60 / 16 = 3.75 s. A value 10 s after the start gives 2.67, so span 2; one at
        // exactly `now` gives 16 and is moved into span 15.
        int span = static_cast<int>((time - start) / kCtlTrendWindowS * kCtlTrendWidth);
        if (span >= kCtlTrendWidth) span = kCtlTrendWidth - 1;
        sum[span] += value;
        count[span]++;
        low = std::fmin(low, value);
        high = std::fmax(high, value);
    }
    // Still the starting infinities, so no value fell inside the window.
    if (low > high) return "";
    std::string line;
    for (int span = 0; span < kCtlTrendWidth; span++) {
        if (count[span] == 0) {
            line += ' ';
            continue;
        }
        int level = kFlatLevel;
        if (high > low) {
            double mean = sum[span] / count[span];
            // With low 0 and high 10, a mean of 5 gives level 4, and a mean of 10 gives 8, cut to
            // 7.
            level = static_cast<int>((mean - low) / (high - low) * 8);
            if (level > 7) level = 7;
            if (level < 0) level = 0;
        }
        if (unicode) {
            line += kBlocks[level];
        } else {
            line += kDigits[level];
        }
    }
    return line;
}
