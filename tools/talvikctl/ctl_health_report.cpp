// Reading the agent's health metrics file back for `talvikctl health`: the text format's
// samples, the verdict and the figures. No state; any thread.
#include "ctl_health_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

namespace {

// Turns the metrics text into samples and the samples into a verdict with figures.
// ctl_metrics_parse walks each line with a shared position that read_name, skip_blanks and
// read_labels move forward. Everything later looks samples up by name through find, mostly by way
// of value_or, whose fallback decides what a missing sample means. problems collects the reasons
// against health, and ctl_health_render prints them and then the figures. The caller works out the
// age and its limit first, with ctl_health_age and ctl_health_max_age, and passes both in.
void appendf(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *out, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // One call adds at most 511 characters; longer text is cut, not overflowed.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    *out += line;
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Reads a metric or label name at line[*at]; empty when there is none.
std::string read_name(const std::string &line, size_t *at) {
    size_t start = *at;
    // *at stays where it was when no name starts here, so the caller sees an empty name and an
    // unmoved position.
    if (start >= line.size() || !name_start(line[start])) return "";
    size_t end = start + 1;
    while (end < line.size() && name_char(line[end])) end++;
    *at = end;
    return line.substr(start, end - start);
}

void skip_blanks(const std::string &line, size_t *at) {
    while (*at < line.size() && (line[*at] == ' ' || line[*at] == '\t')) (*at)++;
}

// Reads {name="value",...} at line[*at] (which is '{'); false when malformed.
bool read_labels(const std::string &line, size_t *at, std::map<std::string, std::string> *labels) {
    (*at)++;
    while (true) {
        skip_blanks(line, at);
        // Looking for the brace before a key lets both {} and a comma just before the closing
        // brace pass.
        if (*at < line.size() && line[*at] == '}') {
            (*at)++;
            return true;
        }
        std::string key = read_name(line, at);
        // Both the = and the opening quote must be there; the size test keeps the second look
        // inside the line.
        if (key.empty() || *at + 1 >= line.size() || line[*at] != '=' || line[*at + 1] != '"') return false;
        *at += 2;
        std::string value;
        while (*at < line.size() && line[*at] != '"') {
            char c = line[(*at)++];
            // A backslash gives the character after it, with n as the newline: a\"b is read as
            // a"b, and the escaped quote does not end the value.
            if (c == '\\') {
                if (*at >= line.size()) return false;
                char escaped = line[(*at)++];
                c = escaped == 'n' ? '\n' : escaped;
            }
            value += c;
        }
        // The loop above ends at a quote or at the end of the line; the latter means the value was
        // never closed.
        if (*at >= line.size()) return false;
        (*at)++;  // the closing quote
        (*labels)[key] = value;
        skip_blanks(line, at);
        if (*at < line.size() && line[*at] == ',') (*at)++;
    }
}

// The value of the sample `name` whose labels include `labels`, if there is one.
std::optional<double> find(const std::vector<CtlSample> &samples, const std::string &name,
                           const std::map<std::string, std::string> &labels = {}) {
    // The first match wins when a sample is repeated. Labels the caller did not ask for are
    // ignored, so with no labels given the first sample of that name matches whatever labels it
    // has.
    for (const CtlSample &sample : samples) {
        if (sample.name != name) continue;
        bool match = true;
        for (const auto &[key, value] : labels) {
            auto found = sample.labels.find(key);
            match = match && found != sample.labels.end() && found->second == value;
        }
        if (match) return sample.value;
    }
    return std::nullopt;
}

double value_or(const std::vector<CtlSample> &samples, const std::string &name, double fallback) {
    return find(samples, name).value_or(fallback);
}

// The watched threads, as the agent labels them, and how to say them.
struct ThreadName {
    const char *label;
    const char *title;
};
constexpr ThreadName kThreads[] = {
    {"acquisition", "acquisition cycle"},
    {"detection", "detection thread"},
    {"broker", "broker thread"},
};

// "1 h 02 min", "3 min 05 s", "12 s".
std::string duration_text(double seconds) {
    // Converting a NaN, an infinity or a huge double to long is undefined, so values that are not
    // finite, like negative ones, become 0.
    long s = seconds > 0 && std::isfinite(seconds) ? static_cast<long>(seconds) : 0;
    char text[64];
    if (s >= 3600) {
        // For 3725 s: 3725 / 3600 is 1, and 3725 / 60 is 62, which % 60 leaves 2, giving "1 h 02
        // min". The 5 seconds left over are dropped.
        snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
    } else if (s >= 60) {
        snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    } else {
        snprintf(text, sizeof text, "%ld s", s);
    }
    return text;
}

// The reasons for a verdict of not healthy; empty when healthy.
std::vector<std::string> problems(const std::vector<CtlSample> &samples, double age_s, double max_age_s) {
    std::vector<std::string> found;
    char text[256];
    // Without this sample the other checks would only add misleading reasons about a file of
    // another kind, so this one stands alone.
    if (!find(samples, "talvik_healthy")) {
        found.push_back("not a talvik-agent metrics file (no talvik_healthy)");
        return found;
    }
    if (age_s > max_age_s) {
        snprintf(text, sizeof text, "metrics file written %.0f s ago, more than %.0f s: the agent is stopped or stuck",
                 age_s, max_age_s);
        found.push_back(text);
    }
    // Anything but exactly 1 is unhealthy, including NaN and the 0 used for a missing sample.
    if (value_or(samples, "talvik_healthy", 0) != 1) {
        double window = value_or(samples, "talvik_health_window_seconds", 0);
        std::string stalled;
        for (const ThreadName &thread : kThreads) {
            double thread_age = find(samples, "talvik_thread_progress_age_seconds", {{"thread", thread.label}}).value_or(0);
            // With a window of 10 s and ages of 12.4, 0.2 and 0.1 s, only the first thread is
            // named: "no progress within 10 s: acquisition cycle 12 s". A thread without a sample
            // counts as 0 s old and so is passed over for any window above 0.
            if (thread_age < window) continue;
            snprintf(text, sizeof text, "%s%s %.0f s", stalled.empty() ? "" : ", ", thread.title, thread_age);
            stalled += text;
        }
        // The agent's own verdict stands even when no thread's age explains it; the text then
        // speaks of "a watched thread".
        snprintf(text, sizeof text, "no progress within %.0f s: %s", window,
                 stalled.empty() ? "a watched thread" : stalled.c_str());
        found.push_back(text);
    }
    if (value_or(samples, "talvik_broker_connected", 0) != 1) found.push_back("broker not connected");
    // Written as a negated "greater than" so that NaN, which fails every comparison, is reported
    // as well as 0.
    if (!(value_or(samples, "talvik_cycles_per_second", 0) > 0)) found.push_back("no acquisition cycles");
    return found;
}

}  // namespace

// Stops at the first bad line, leaving the samples before it in *out, so callers must look at the
// result before using them. Samples are appended in file order, which is what makes the first of
// two equal ones win in find.
bool ctl_metrics_parse(const std::string &text, std::vector<CtlSample> *out, std::string *error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        number++;
        size_t at = 0;
        skip_blanks(line, &at);
        if (at >= line.size() || line[at] == '#') continue;
        CtlSample sample;
        sample.name = read_name(line, &at);
        bool ok = !sample.name.empty();
        if (ok && at < line.size() && line[at] == '{') ok = read_labels(line, &at, &sample.labels);
        // Remembering the position before the blanks shows whether there were any: at least one
        // must separate the name or labels from the value, so "up 1" passes and "up" alone does
        // not.
        size_t before_value = at;
        skip_blanks(line, &at);
        ok = ok && at > before_value && at < line.size();
        if (ok) {
            const char *start = line.c_str() + at;
            char *end = nullptr;
            sample.value = strtod(start, &end);
            // strtod stops at the first character it cannot use. A blank there is accepted, which
            // lets a timestamp follow the value unread, but "12x" is refused.
            ok = end != start && (*end == '\0' || *end == ' ' || *end == '\t');
        }
        if (!ok) {
            // Only the first 80 characters are quoted, which keeps the message short when the file
            // is something else entirely.
            if (error) *error = "line " + std::to_string(number) + ": not a sample: " + line.substr(0, 80);
            return false;
        }
        out->push_back(sample);
    }
    return true;
}

// An interval of 10 s gives 30 s. A missing one counts as 5 s and gives 15 s, the same as one that
// is zero, negative or not finite, so the limit is always above 0.
double ctl_health_max_age(const std::vector<CtlSample> &samples) {
    double interval = value_or(samples, "talvik_metrics_interval_seconds", 5);
    return interval > 0 && std::isfinite(interval) ? 3 * interval : 15;
}

// Written at 1000.0 and read at 1012.5 gives 12.5 s. A time in the future, as after the clock was
// set back, gives 0 and not a negative age.
double ctl_health_age(const std::vector<CtlSample> &samples, double mtime_s, double now_s) {
    double written = value_or(samples, "talvik_metrics_written_timestamp_seconds", mtime_s);
    double age = now_s - (std::isfinite(written) ? written : mtime_s);
    return age > 0 ? age : 0;
}

std::string ctl_health_render(const std::vector<CtlSample> &samples, double age_s, double max_age_s,
                              const std::string &path, bool *healthy) {
    std::vector<std::string> reasons = problems(samples, age_s, max_age_s);
    *healthy = reasons.empty();
    // A missing figure becomes NaN and is printed as nan, so it can't be mistaken for a real 0.
    // NaN also equals nothing, so the "== 1" tests below read a missing flag as not set.
    auto get = [&](const char *name) { return value_or(samples, name, NAN); };
    std::string out;
    bool connected = get("talvik_broker_connected") == 1;
    if (reasons.empty()) {
        appendf(&out, "healthy: %s, %.0f cycles/s, %.0f of %.0f faults active\n",
                connected ? "connected" : "broker not connected", get("talvik_cycles_per_second"),
                get("talvik_faults_active"), get("talvik_faults_configured"));
    } else {
        out += "NOT HEALTHY: ";
        for (size_t i = 0; i < reasons.size(); i++) out += (i ? "; " : "") + reasons[i];
        out += "\n";
    }
    // Figures from a file that is not the agent's would all be nan, so only the verdict line is
    // returned.
    if (!find(samples, "talvik_healthy")) return out;

    appendf(&out, "talvik-agent health from %s, written %.1f s ago\n", path.c_str(), age_s);
    std::string threads;
    for (const ThreadName &thread : kThreads) {
        double age = find(samples, "talvik_thread_progress_age_seconds", {{"thread", thread.label}}).value_or(NAN);
        appendf(&threads, "%s%s %.1f s", threads.empty() ? "" : ", ", thread.label, age);
    }
    appendf(&out, "  progress   %s ago (window %.0f s)\n", threads.c_str(), get("talvik_health_window_seconds"));
    // The file holds durations in seconds; 0.000258 is shown as 258.0 us.
    appendf(&out, "  cycles     %.0f/s, %.0f in all, last sweep %.1f us\n", get("talvik_cycles_per_second"),
            get("talvik_cycles_total"), get("talvik_sweep_duration_seconds") * 1e6);
    appendf(&out, "  reports    %.0f sent\n", get("talvik_status_reports_total"));
    appendf(&out, "  broker     %s, %.0f reconnects, %.0f connections lost%s; %.0f held, oldest unconfirmed %.1f s\n",
            connected ? "connected" : "not connected", get("talvik_broker_reconnects_total"),
            get("talvik_broker_connections_lost_total"), get("talvik_broker_blocked") == 1 ? ", BLOCKED" : "",
            get("talvik_broker_outbound_messages"), get("talvik_broker_oldest_unconfirmed_age_seconds"));
    appendf(&out, "  messages   %.0f accepted, %.0f confirmed, %.0f refused, %.0f nacked, %.0f resent, %.0f dropped\n",
            get("talvik_broker_messages_accepted_total"), get("talvik_broker_messages_confirmed_total"),
            get("talvik_broker_messages_refused_total"), get("talvik_broker_messages_nacked_total"),
            get("talvik_broker_messages_resent_total"), get("talvik_broker_messages_dropped_total"));
    appendf(&out, "  callbacks  last queue callback %.1f ms, last fault callback %.3f ms\n",
            get("talvik_broker_callback_last_duration_seconds") * 1e3,
            get("talvik_fault_callback_last_duration_seconds") * 1e3);
    appendf(&out, "  faults     %.0f of %.0f active, %.0f notifications sent, %.0f refused\n",
            get("talvik_faults_active"), get("talvik_faults_configured"), get("talvik_fault_notifications_total"),
            get("talvik_fault_notifications_failed_total"));
    appendf(&out, "  memory     %.1f MiB resident\n", get("talvik_resident_memory_bytes") / (1024.0 * 1024.0));
    double started = get("talvik_start_time_seconds");
    // A missing start time is NaN and fails this test, which leaves the line out and keeps NaN
    // away from the conversion to time_t.
    if (std::isfinite(started) && started > 0) {
        time_t start = static_cast<time_t>(started);
        char when[64];
        struct tm local {};
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&start, &local));
        appendf(&out, "  running    since %s (%s)\n", when,
                duration_text(static_cast<double>(time(nullptr)) - started).c_str());
    }
    return out;
}
