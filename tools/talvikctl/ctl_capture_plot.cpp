// A capture drawn with gnuplot (see ctl_capture_plot.h): the data blocks, the script and
// the run of gnuplot itself. Single-threaded.
#include "ctl_capture_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ctl_capture_file.h"
#include "fault/fault_condition.h"

// Draws a capture by writing a data file and a gnuplot script into a temporary folder and running
// gnuplot on them. ctl_capture_plot leads: it makes the folder, has ctl_plot_write_data and
// ctl_plot_script fill it, waits for gnuplot and then looks for the picture. The script picks data
// blocks by number, so both writers must go through channels and then inputs in the same order.
// The folder lives until ctl_capture_plot returns, which keeps gnuplot's messages readable after a
// failure.
extern char **environ;

namespace {

constexpr const char *kGnuplotEnv = "TALVIK_GNUPLOT";
constexpr int kHeadingPx = 60;  // the title above the panels
constexpr int kAxisPx = 50;     // the time axis below them

// A text inside a gnuplot double-quoted string.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // gnuplot reads backslash escapes inside double quotes, so both the quote and the
        // backslash need one in front.
        if (c == '"' || c == '\\') out += '\\';
        // A real line break becomes the two characters \n, so the command stays on one script line
        // and gnuplot makes the break itself, as in the channel panels' two-line labels.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

double seconds(const Capture &capture, uint32_t sweep) { return ctl_capture_offset_us(capture, sweep) / 1e6; }

// One block of (seconds, value) rows, thinned to the lowest and highest value of each run
// of `per_column` sweeps (in their order in time) when per_column > 1.
void write_block(const Capture &capture, const float *values, uint32_t per_column, FILE *out) {
    const uint32_t n = capture.sweep_count;
    for (uint32_t start = 0; start < n; start += per_column) {
        // The last run may be shorter than the others.
        const uint32_t end = start + per_column < n ? start + per_column : n;
        uint32_t low = start, high = start;
        for (uint32_t i = start; i < end; i++) {
            if (std::isnan(values[i])) continue;
            // Both indexes start at the run's first sweep, which may be NaN; the first real value
            // then replaces it. If the whole run is NaN they stay there and one NaN row is
            // written.
            if (std::isnan(values[low]) || values[i] < values[low]) low = i;
            if (std::isnan(values[high]) || values[i] > values[high]) high = i;
        }
        // Values 5, 9, 2, 4 in sweeps 0 to 3 give low = 2 and high = 1, so sweep 1 is written
        // before sweep 2 and the line never runs back in time.
        const uint32_t first = low < high ? low : high, second = low < high ? high : low;
        for (uint32_t i : {first, second}) {
            if (std::isnan(values[i]))
                fprintf(out, "%.6f NaN\n", seconds(capture, i));
            else
                fprintf(out, "%.6f %.9g\n", seconds(capture, i), static_cast<double>(values[i]));
            // A run with a single extreme, such as a run of one sweep or of equal values, gets one
            // row and not two.
            if (first == second) break;
        }
    }
    // Two blank lines end a block for gnuplot; the `index` number in the script counts these
    // blocks.
    fputs("\n\n", out);
}

// Horizontal lines (gnuplot plot elements) for the thresholds of every fault trigger that
// watches ADC channel `id`, each fault once.
std::string threshold_elements(const Capture &capture, unsigned id) {
    std::string elements;
    // A fault that activates and later clears can appear as two triggers, so its id is remembered
    // to draw its lines once.
    std::vector<uint16_t> drawn;
    for (uint32_t t = 0; t < capture.trigger_count; t++) {
        const CaptureTrigger &trigger = capture.triggers[t];
        if (trigger.kind != CaptureTriggerKind::fault) continue;
        const CaptureFaultTrigger &f = trigger.fault;
        // The same number can be a channel or a pin, so the source kind is checked before the
        // number is compared.
        if (!f.is_adc_source || f.channel_or_pin != id) continue;
        bool seen = false;
        for (uint16_t d : drawn) seen = seen || d == f.id;
        if (seen) continue;
        drawn.push_back(f.id);
        // The threshold(s) the condition compares with, and where the hysteresis clears it.
        struct Line {
            float at;
            const char *what;
            bool release;
        } lines[4];
        // Range conditions fill all four places, two thresholds and two clearing lines; an
        // operator without thresholds leaves the count at 0 and draws nothing.
        int count = 0;
        const float h = f.hysteresis;
        switch (f.condition_operator) {
        case OP_GREATER_THAN:
            lines[count++] = {f.threshold_max, "above", false};
            // A maximum of 80 with hysteresis 2 gives a second line at 78. With hysteresis 0 it
            // would fall on the threshold itself, so it is left out.
            if (h != 0.0f) lines[count++] = {f.threshold_max - h, "clears below", true};
            break;
        case OP_LESS_THAN:
            lines[count++] = {f.threshold_min, "below", false};
            if (h != 0.0f) lines[count++] = {f.threshold_min + h, "clears above", true};
            break;
        case OP_IN_RANGE:
        case OP_OUT_OF_RANGE: {
            const bool in = f.condition_operator == OP_IN_RANGE;
            lines[count++] = {f.threshold_min, "min", false};
            lines[count++] = {f.threshold_max, "max", false};
            if (h != 0.0f) {
                // The clearing lines lie on the side where the fault is not active. For 20 to 30
                // with hysteresis 2, an in-range fault gets them at 18 and 32, an out-of-range
                // fault at 22 and 28.
                lines[count++] = {in ? f.threshold_min - h : f.threshold_min + h, "clears", true};
                lines[count++] = {in ? f.threshold_max + h : f.threshold_max - h, "clears", true};
            }
            break;
        }
        default: break;
        }
        for (int i = 0; i < count; i++) {
            // An infinite or NaN threshold has no place on the axis and would not print as a
            // number gnuplot can draw.
            if (!std::isfinite(lines[i].at)) continue;
            const std::string title = ctl_format("fault %u %s %s", f.id, lines[i].what, ctl_format_float(lines[i].at).c_str());
            // Each element starts with a comma because the result is appended to a plot command
            // that already has its "value" curve.
            elements += ctl_format(", %.9g with lines lc rgb \"#d95f02\" dt %d lw 1.2 title %s",
                               static_cast<double>(lines[i].at), lines[i].release ? 3 : 2, quoted(title).c_str());
        }
    }
    return elements;
}

// Vertical lines at every trigger (set as arrows of the panel that follows); with `named`,
// each named beside its line, the first in red, the others smaller and one below the other.
std::string trigger_arrows(const Capture &capture, bool named) {
    // gnuplot keeps arrows and labels from one plot to the next, so without this the first panel's
    // names would appear again in the panels below.
    std::string script = "unset arrow\nunset label\n";
    // Runs backwards so that the first trigger's line is set last and is drawn over others at the
    // same place. The test before the decrement also makes a count of 0 end at once.
    for (uint32_t t = capture.trigger_count; t-- > 0;) {
        const double x = seconds(capture, capture.triggers[t].sweep);
        const bool first = t == 0;
        // x is in the axis's own units while y is a fraction of the panel, so the line spans the
        // full height whatever the value range.
        script += ctl_format("set arrow from first %.6f, graph 0 to first %.6f, graph 1 nohead lc rgb \"%s\" lw %s dt %d\n",
                         x, x, first ? "#e41a1c" : "#777777", first ? "1.5" : "1", first ? 1 : 4);
        if (!named) continue;
        const std::string name = quoted(ctl_capture_trigger_text(capture.triggers[t]));
        // The other names step down through 0.82, 0.74, 0.66 and 0.58 of the panel height and then
        // start again at 0.82, so close triggers do not write over each other.
        if (first)
            script += ctl_format("set label %s at first %.6f, graph 0.92 offset 0.5,0 tc rgb \"#e41a1c\" front\n",
                             name.c_str(), x);
        else
            script += ctl_format("set label %s at first %.6f, graph %.2f offset 0.5,0 tc rgb \"#555555\" font \",7\" "
                             "front\n",
                             name.c_str(), x, 0.82 - 0.08 * ((t - 1) % 4));
    }
    return script;
}

// The file that running `name` would start: `name` itself when it holds a slash, else the
// first executable of that name on PATH. Empty (errno set) when there is none. Looked up
// here rather than left to posix_spawnp, because where the C library starts the child
// before the program is found, a missing program only shows as the child's exit status 127.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0) return name;
        return {};
    }
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    int first_error = ENOENT;
    size_t start = 0;
    // The <= lets an empty last entry count: for "/usr/bin:" the start reaches 9, the length, and
    // yields one more, empty folder, which stands for the current one.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        // An error such as a refused permission says more than "not found", so it is kept when
        // later folders simply lack the program.
        if (errno != ENOENT && errno != ENOTDIR) first_error = errno;
        start = end + 1;
    }
    // Later access calls may have changed errno, so the kept error is put back.
    errno = first_error;
    return {};
}

// Runs gnuplot on `script_path`; its standard error goes to `err_path`. Its exit status,
// -1 when it could not be started (errno set).
int run_gnuplot(const std::string &script_path, const std::string &err_path) {
    const char *env = getenv(kGnuplotEnv);
    std::string program = find_program(env && *env ? env : "gnuplot");
    if (program.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gnuplot gets an empty standard input and so cannot wait for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // These actions run in order in the child: standard output is opened on the messages file
    // first, then standard error is made a copy of it, so both share one file and one position.
    posix_spawn_file_actions_addopen(&actions, 1, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv takes pointers to non-const characters, hence a copy of the path that lives until the
    // spawn is done.
    std::string script = script_path;
    char *argv[] = {program.data(), script.data(), nullptr};
    pid_t pid = -1;
    // The found program holds a slash, so PATH is not searched a second time. The call returns its
    // error instead of setting errno, which is why it is copied below, after the cleanup.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while gnuplot is still running, so it is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal becomes 128 plus its number, as in a shell: signal 9 gives 137, which the
    // caller sees as a failure like any other nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A temporary folder with the data, the script and gnuplot's messages; removed when it goes.
struct PlotFolder {
    // Empty when the folder could not be made; the destructor then removes nothing.
    std::string path;
    PlotFolder() {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvikctl-plot-XXXXXX";
        // mkdtemp replaces the X characters inside the string itself, so `pattern` holds the real
        // name afterwards.
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~PlotFolder() {
        if (path.empty()) return;
        // rmdir removes only an empty folder, so each file name used with file() must be in this
        // list. A file that was never written just fails to unlink, without harm.
        for (const char *name : {"data", "script", "messages"}) unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

}  // namespace

int ctl_plot_height(const CtlPlotOptions &options, int panels) {
    // Three panels of 150 pixels make 60 + 50 + 450 = 560. A capture with no panels is sized as
    // for one.
    return kHeadingPx + kAxisPx + options.panel_height * (panels > 0 ? panels : 1);
}

bool ctl_plot_write_data(const Capture &capture, const CtlPlotOptions &options, FILE *out) {
    const uint32_t n = capture.sweep_count;
    // A width of 0 or less counts as 1, which keeps the division below valid.
    const uint32_t columns = options.width > 0 ? static_cast<uint32_t>(options.width) : 1;
    // With 10000 sweeps and a width of 1200, the limit of 4800 is passed and runs are 11199 / 1200
    // = 9 sweeps long, rounded up from 8.3. At 4800 sweeps or fewer nothing is thinned.
    const uint32_t per_column = n > 4 * columns ? (n + columns - 1) / columns : 1;
    std::vector<float> values(n);
    for (uint32_t c = 0; c < capture.channel_count; c++) {
        // Only the calibrated values are drawn, so no array is passed for the averages. The one
        // buffer is reused for each channel and input.
        capture_channel_values(capture.channels[c], n, nullptr, values.data());
        write_block(capture, values.data(), per_column, out);
    }
    for (uint32_t i = 0; i < capture.input_count; i++) {
        // States are drawn as steps: every sweep, so no edge moves.
        for (uint32_t s = 0; s < n; s++)
            values[s] = capture.inputs[i].state[s] < 0 ? NAN : static_cast<float>(capture.inputs[i].state[s]);
        write_block(capture, values.data(), 1, out);
    }
    return fflush(out) == 0 && !ferror(out);
}

std::string ctl_plot_script(const Capture &capture, const CtlPlotOptions &options, const std::string &data_path,
                            const std::string &png_path) {
    const int panels = static_cast<int>(capture.channel_count + capture.input_count);
    const int height = ctl_plot_height(options, panels);
    std::string s;
    // noenhanced makes gnuplot print characters such as _ and ^ in names as they are, not as
    // subscripts and superscripts.
    s += ctl_format("set terminal pngcairo size %d,%d font \"DejaVu Sans,9\" noenhanced\n", options.width, height);
    s += "set output " + quoted(png_path) + "\n";
    // The word must match what write_block prints for a sweep without a value.
    s += "set datafile missing \"NaN\"\n";
    s += "set grid xtics ytics lc rgb \"#dddddd\"\n";
    s += "set key top left opaque font \",8\" samplen 2 spacing 0.9\n";
    // Margins are fractions of the whole picture: at a height of 560 the panels reach from 50 /
    // 560 = 0.0893 up to 1 - 60 / 560 = 0.8929.
    const double top = 1.0 - static_cast<double>(kHeadingPx) / height;
    const double bottom = static_cast<double>(kAxisPx) / height;
    const std::string title = ctl_format("capture %s of board %s: %s at %s UTC", capture.id, capture.board,
                                     ctl_capture_trigger_text(capture.triggers[0]).c_str(),
                                     ctl_format_wall_us(capture.trigger_time_us).c_str());
    s += ctl_format("set multiplot layout %d,1 title %s margins screen 0.1, 0.98, %.4f, %.4f spacing screen 0, 0.01\n",
                panels > 0 ? panels : 1, quoted(title).c_str(), bottom, top);
    // One fixed range for all panels keeps the trigger lines aligned from top to bottom.
    s += ctl_format("set xrange [%.6f:%.6f]\n", seconds(capture, 0), seconds(capture, capture.sweep_count - 1));
    int panel = 0;
    // Only the lowest panel shows times and the axis label. Both branches set the two options in
    // full, since gnuplot carries them over from the panel before.
    auto axis = [&](int index) {
        return index == panels - 1 ? std::string("set format x \"%g\"\nset xlabel \"seconds from the trigger\"\n")
                                   : std::string("set format x \"\"\nunset xlabel\n");
    };
    for (uint32_t c = 0; c < capture.channel_count; c++, panel++) {
        const CaptureChannel &channel = capture.channels[c];
        // Trigger names go into the top panel only; the others get bare lines.
        s += axis(panel) + trigger_arrows(capture, panel == 0);
        s += "set autoscale y\nset ytics auto\nset format y \"%g\"\n";
        s += "set ylabel " + quoted(ctl_format("ch %u %s\n(%s)", channel.id, channel.name, channel.units)) + "\n";
        // The panel number is also the data block's number.
        s += ctl_format("plot %s index %d using 1:2 with lines lc rgb \"#1f78b4\" lw 1 title \"value\"%s\n",
                    quoted(data_path).c_str(), panel, threshold_elements(capture, channel.id).c_str());
    }
    // `panel` counts on from the channels: after two channels the first input is panel 2 and reads
    // block 2.
    for (uint32_t i = 0; i < capture.input_count; i++, panel++) {
        const CaptureInput &input = capture.inputs[i];
        s += axis(panel) + trigger_arrows(capture, panel == 0);
        // The range goes a little past 0 and 1 so that the steps do not lie on the panel's frame.
        s += "set yrange [-0.2:1.2]\nset ytics (\"0\" 0, \"1\" 1)\n";
        s += "set ylabel " + quoted(ctl_format("in %u %s", input.id, input.name)) + "\n";
        s += ctl_format("plot %s index %d using 1:2 with steps lc rgb \"#33a02c\" lw 1.2 title \"state\"\n",
                    quoted(data_path).c_str(), panel);
    }
    s += "unset multiplot\n";
    return s;
}

bool ctl_capture_plot(const Capture &capture, const CtlPlotOptions &options, const std::string &png_path,
                      std::string *error) {
    PlotFolder folder;
    if (folder.path.empty()) {
        *error = std::string("cannot make a temporary folder: ") + strerror(errno);
        return false;
    }
    FILE *data = fopen(folder.file("data").c_str(), "w");
    bool written = data && ctl_plot_write_data(capture, options, data);
    // The close runs even after a failed write, and its own failure counts, since buffered data
    // may reach the disk only then. gnuplot must find both files complete.
    if (data) written = fclose(data) == 0 && written;
    FILE *script = fopen(folder.file("script").c_str(), "w");
    if (script) {
        const std::string text = ctl_plot_script(capture, options, folder.file("data"), png_path);
        written = fwrite(text.data(), 1, text.size(), script) == text.size() && written;
        written = fclose(script) == 0 && written;
    }
    if (!written || !script) {
        *error = "cannot write the plot's data in " + folder.path;
        return false;
    }
    // Returns only after gnuplot has ended, so the folder is not removed while it is still
    // reading.
    const int status = run_gnuplot(folder.file("script"), folder.file("messages"));
    if (status != 0) {
        std::string messages;
        std::string ignored;
        (void)ctl_capture_read_body(folder.file("messages"), &messages, &ignored);
        while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' ')) messages.pop_back();
        *error = status < 0 ? std::string("cannot run gnuplot (") + strerror(errno) +
                                  "); install it: apt-get install gnuplot-nox, or name it in TALVIK_GNUPLOT"
                            : "gnuplot failed (exit status " + std::to_string(status) + ")" +
                                  (messages.empty() ? "" : ": " + messages);
        return false;
    }
    struct stat info {};
    if (stat(png_path.c_str(), &info) != 0 || info.st_size == 0) {
        *error = "gnuplot wrote no picture to " + png_path;
        return false;
    }
    return true;
}
