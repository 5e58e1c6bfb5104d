// Rendering a status report as text for `talvikctl watch`. No state; any thread.
#include "ctl_report.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "ctl_text.h"
#include "util/number.h"
#include "util/raii.h"

namespace {

// Longest name shown in a table column; longer names end in "~".
constexpr size_t kNameColumn = 18;

const cJSON *member(const cJSON *object, const char *key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

// A number member as text: "-" when missing or null (NaN and infinities are written as
// null), else with two decimals, or in exponent form when large.
std::string number_text(const cJSON *object, const char *key) {
    const cJSON *item = member(object, key);
    if (!cJSON_IsNumber(item)) return "-";
    double value = item->valuedouble;
    char text[32];
    if (std::fabs(value) >= 1e7) {
        snprintf(text, sizeof text, "%.4g", value);
    } else {
        snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

// A number member truncated toward zero, saturating at the bounds of 64 bits; fallback when
// it is missing, not a number, or an infinity (the agent writes none: it prints NaN and
// infinities as null, which is no number either).
long integer(const cJSON *object, const char *key, long fallback = -1) {
    const cJSON *item = member(object, key);
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return fallback;
    return static_cast<long>(number_trunc_i64(item->valuedouble));
}

std::string text(const cJSON *object, const char *key) {
    const cJSON *item = member(object, key);
    return cJSON_IsString(item) ? item->valuestring : "?";
}

// A name for a table column: "-" when empty, cut to the column.
std::string name_text(const cJSON *object) {
    std::string name = text(object, "name");
    if (name.empty()) return "-";
    if (name.size() > kNameColumn) name = name.substr(0, kNameColumn - 1) + "~";
    return name;
}

// "yes"/"no" for a boolean member, `on`/`off` texts as given; "?" when missing.
const char *flag(const cJSON *object, const char *key, const char *on = "yes", const char *off = "no") {
    const cJSON *item = member(object, key);
    if (!cJSON_IsBool(item)) return "?";
    return cJSON_IsTrue(item) ? on : off;
}

// One digital input or output as a half row of the I/O table (38 columns).
std::string io_cell(const cJSON *io) {
    if (!io) return std::string(38, ' ');
    std::string cell;
    appendf(&cell, "%3ld  %-18s %-3s %-5s %5s %-3s", integer(io, "id"), name_text(io).c_str(), flag(io, "enabled"),
            flag(io, "state", "on", "off"), number_text(io, "value").c_str(), flag(io, "invert_logic", "inv", ""));
    return cell;
}

}  // namespace

std::string ctl_report_render(const std::string &json, double age_s, long now_epoch, const std::string &vhost,
                              const CtlTrendView *trends) {
    CjsonPtr report(cJSON_ParseWithLength(json.data(), json.size()));
    if (!report || !cJSON_IsObject(report.get()) || text(report.get(), "message_type") != "system_status") {
        return "(a message that is not a status report: " + json.substr(0, 60) + ")\n";
    }
    const cJSON *root = report.get();
    std::string out;

    long timestamp = integer(root, "timestamp", 0);
    appendf(&out, "talvik-agent status, vhost \"%s\": report received %.1f s ago", vhost.c_str(), age_s);
    if (timestamp > 0) appendf(&out, " (stamped %+lds)", timestamp - now_epoch);
    out += "\n";

    const cJSON *faults = member(root, "faults");
    int active = 0;
    const cJSON *fault;
    cJSON_ArrayForEach(fault, faults) active += cJSON_IsTrue(member(fault, "active"));
    if (member(root, "total_faults")) {
        appendf(&out, "faults: %d active of %ld, status bits 0x%08lx\n", active, integer(root, "total_faults"),
                static_cast<unsigned long>(integer(root, "fault_status_bits", 0)) & 0xFFFFFFFFul);
    } else {
        appendf(&out, "faults: no fault table\n");
    }

    out += trends ? "\n id  channel            en         raw        value  trend (last min)  units\n"
                  : "\n id  channel            en         raw        value  units\n";
    const cJSON *channel;
    cJSON_ArrayForEach(channel, member(root, "adc_channels")) {
        std::string row;
        appendf(&row, "%3ld  %-18s %-3s %11s %12s  ", integer(channel, "id"), name_text(channel).c_str(),
                flag(channel, "enabled"), number_text(channel, "raw_value").c_str(),
                number_text(channel, "value").c_str());
        if (trends) {
            // Always kCtlTrendWidth columns (a block character is one column, three bytes).
            std::string line;
            if (cJSON_IsTrue(member(channel, "enabled")))
                line = ctl_trend_sparkline(*trends->trends, integer(channel, "id"), trends->now, trends->unicode);
            row += line.empty() ? std::string(kCtlTrendWidth, ' ') : line;
            row += "  ";
        }
        row += text(channel, "units");
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row + "\n";
    }

    out += "\n id  input              en  state value     | id  output             en  state value\n";
    const cJSON *inputs = member(root, "gpio_inputs");
    const cJSON *outputs = member(root, "gpio_outputs");
    int rows = std::max(cJSON_GetArraySize(inputs), cJSON_GetArraySize(outputs));
    for (int i = 0; i < rows; ++i) {
        std::string left = io_cell(cJSON_GetArrayItem(inputs, i));
        std::string right = io_cell(cJSON_GetArrayItem(outputs, i));
        while (!right.empty() && right.back() == ' ') right.pop_back();
        out += left + " |" + right + "\n";
    }

    out += "\n";
    if (cJSON_GetArraySize(faults) == 0) {
        out += "(no faults configured)\n";
    } else {
        out += " id  fault              state   condition     source     current      min      max\n";
        cJSON_ArrayForEach(fault, faults) {
            appendf(&out, "%3ld  %-18s %-7s %-13s %-8s %9s %8s %8s\n", integer(fault, "id"), name_text(fault).c_str(),
                    flag(fault, "active", "ACTIVE", "ok"), text(fault, "condition_operator").c_str(),
                    text(fault, "input_source").c_str(), number_text(fault, "current_value").c_str(),
                    number_text(fault, "threshold_min").c_str(), number_text(fault, "threshold_max").c_str());
        }
    }
    return out;
}
