// `talvikctl capture check` (see ctl_capture_check.h): the agent's loader, moving average,
// calibration and fault detection run over a capture's readings. Single-threaded.
#include "ctl_capture_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ctl_capture_summary.h"
#include "fault/fault_detection.h"
#include "signal/sample_ring.h"
#include "system/generic_board.h"
#include "util/raii.h"

namespace {

// While it lives, the lines the agent's library prints on standard output (its loader's
// progress, "Fault ID n triggered immediately") go nowhere: they are the agent's log, not
// the check's answer.
class QuietLines {
  public:
    QuietLines() {
        // Text already waiting in stdout's buffer must reach the real output before descriptor 1
        // changes, or a later flush would send it to /dev/null.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only when the original was saved, since it could not be put back otherwise. If
        // only the open failed, output stays as it is and the destructor's dup2 restores the same
        // target. After dup2, descriptor 1 holds /dev/null by itself, so `null` can be closed.
        if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietLines() {
        // Flushed while descriptor 1 still points at /dev/null: lines left in the buffer would
        // otherwise appear on the real output once it is restored.
        fflush(stdout);
        if (saved_ < 0) return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    QuietLines(const QuietLines &) = delete;
    QuietLines &operator=(const QuietLines &) = delete;

  private:
    // Negative when the original output could not be duplicated; the destructor then has nothing
    // to restore.
    int saved_ = -1;
};

// Whether the file is an SQLite database that can be read (the agent's loader would take
// anything else for "no database" and load its defaults).
bool readable_database(const std::string &path, std::string *error) {
    // Tested apart from the open so that a missing or protected file is reported with the system's
    // reason from errno, not as a bad database.
    if (access(path.c_str(), R_OK) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it gets its owner before `rc`
    // is looked at; the error message below is read from it.
    SqlitePtr db(raw);
    // Opening alone does not read the file's contents. The query forces SQLite to read the header
    // and schema, so a text file, for instance, fails here and not at the open.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        *error = path + " is not a configuration database: " + (db ? sqlite3_errmsg(db.get()) : "cannot open");
        return false;
    }
    return true;
}

// The value of a channel after every sweep, as the acquisition cycle computes it: each
// reading into a ring of `window` readings, its mean narrowed to a float, through the
// calibration. The ring starts full of the channel's first reading.
std::vector<float> channel_values(const CaptureChannel &channel, uint16_t window, const Calibration &calibration,
                                  uint32_t sweeps) {
    // NAN in every place is the answer for a channel without a single reading.
    std::vector<float> values(sweeps, NAN);
    int first = -1;
    // A negative raw value marks a sweep that did not read the channel. The search stops at the
    // first real reading, which may lie well after sweep 0.
    for (uint32_t i = 0; i < sweeps && first < 0; i++) first = channel.raw[i];
    if (first < 0) return values;
    SampleRing *ring = sample_ring_new(window);
    if (!ring) return values;
    // Filling the whole window keeps the mean at full weight from the start. With a window of 4, a
    // first reading of 100 and then 140, the ring holds 100, 100, 100, 140 at the second sweep and
    // its mean is 110.
    for (uint32_t k = 0; k < window; k++) sample_ring_push(ring, first);
    // The value for sweeps before the first reading: the calibrated first reading itself.
    float value = calib_apply(calibration, static_cast<float>(sample_ring_mean(ring)));
    for (uint32_t i = 0; i < sweeps; i++) {
        // A sweep without a reading pushes nothing, so the window keeps spanning real readings and
        // the previous value is carried on.
        if (channel.raw[i] >= 0) {
            sample_ring_push(ring, channel.raw[i]);
            value = calib_apply(calibration, static_cast<float>(sample_ring_mean(ring)));
        }
        values[i] = value;
    }
    sample_ring_free(ring);
    return values;
}

// An input's value (1.0 or 0.0) after every sweep, its logical state taken again through
// `invert` in place of the inversion it was recorded with. A sweep that did not read it
// keeps the state before; before the first reading it has the first one.
std::vector<float> input_values(const CaptureInput &input, bool invert, uint32_t sweeps) {
    std::vector<float> values(sweeps, NAN);
    int state = -1;
    // As with the channels, a negative state means that the sweep did not read the input.
    for (uint32_t i = 0; i < sweeps && state < 0; i++) state = input.state[i];
    if (state < 0) return values;
    // The recorded state already contains the recorded inversion. XOR with it gives back the
    // level, and XOR with `invert` applies the wanted one; equal settings cancel out. Recorded
    // inverted with state 1 and wanted without inversion: flip is 1 and the value becomes 0.0.
    const int flip = (input.invert_logic != 0) != invert ? 1 : 0;
    for (uint32_t i = 0; i < sweeps; i++) {
        if (input.state[i] >= 0) state = input.state[i];
        values[i] = (state ^ flip) ? 1.0f : 0.0f;
    }
    return values;
}

// A fault to evaluate with the values it watches.
struct Watched {
    // Both pointers are borrowed, from the configuration's fault list and from the value arrays in
    // ctl_check_run, so those must outlive the simulation. Faults on the same source share one
    // array.
    const FaultView *fault;
    const std::vector<float> *values;
    bool starts_active;
};

// Pass times as the detection's clock: microseconds from sweep 0, far from zero (a zero
// time means "no delay being timed" to the detection).
constexpr int64_t kClockBaseUs = 1000000000;
// Splits the shifted time into seconds and nanoseconds: 2500 us after sweep 0 becomes 1000002500
// us, that is 1000 s and 2500000 ns. next_expiry undoes this, so the two must use the same base.
timespec pass_time(int64_t pass_us) {
    const int64_t t = kClockBaseUs + pass_us;
    return timespec{static_cast<time_t>(t / 1000000), static_cast<long>((t % 1000000) * 1000)};
}

// The earliest moment after `after_us` and before `before_us` at which the delay of an
// inactive fault whose condition is being timed runs out; -1 when there is none.
int64_t next_expiry(const std::vector<IoFault> &records, int64_t after_us, int64_t before_us) {
    int64_t earliest = -1;
    for (const IoFault &r : records) {
        // Active faults and those with a zero start time have no activation to wait for.
        if (r.active || (r.condition_since.tv_sec == 0 && r.condition_since.tv_nsec == 0)) continue;
        // Back from the detection's clock to microseconds from sweep 0. A condition timed since
        // 20000 us with a delay of 50 ms gives an expiry at 70000 us.
        const int64_t since = static_cast<int64_t>(r.condition_since.tv_sec) * 1000000 +
                              r.condition_since.tv_nsec / 1000 - kClockBaseUs;
        const int64_t expiry = since + int64_t{r.delay_ms} * 1000;
        // Both bounds are exclusive. An expiry at `before_us` is seen by the regular pass due
        // then, and one at `after_us` has had its pass; accepting it again could keep simulate's
        // inner loop from ending.
        if (expiry > after_us && expiry < before_us && (earliest < 0 || expiry < earliest)) earliest = expiry;
    }
    return earliest;
}

// Runs detection passes at the given times (microseconds from sweep 0, ascending); each
// pass sees the values of the last sweep that began at or before it. With `at_expiries`,
// also a pass at the moment each delay being timed runs out, the earliest a pass of the
// agent's could see it (its passes do not wait for a sweep).
std::vector<CtlCheckEvent> simulate(const Capture &capture, const std::vector<Watched> &watched,
                                    const std::vector<int64_t> &passes, bool at_expiries) {
    std::vector<IoFault> records(watched.size());
    // The records point into this vector, so it must keep its size once they are set up.
    std::vector<float> current(watched.size(), NAN);
    for (size_t k = 0; k < watched.size(); k++) {
        const FaultView &f = *watched[k].fault;
        IoFault &r = records[k];
        // Each run builds its records anew, so no fault state or running delay leaks from one
        // phase into the next.
        r = IoFault{};
        r.id = f.id;
        r.fault_direction = f.fault_direction;
        r.condition_operator = f.condition_operator;
        r.threshold_min = f.threshold_min;
        r.threshold_max = f.threshold_max;
        r.hysteresis = f.hysteresis;
        r.delay_ms = f.delay_ms;
        r.active = watched[k].starts_active;
        // The detection reads the value through this pointer; a pass therefore stores the sweep's
        // value in `current` before it evaluates the record.
        r.monitored_value = &current[k];
    }
    std::vector<CtlCheckEvent> events;
    // Moves forward and is never reset within a run, which is why the passes must come in
    // ascending order.
    uint32_t sweep = 0;
    auto pass = [&](int64_t pass_us) {
        // Moves on while the next sweep began at or before the pass. With sweeps at 0, 400 and 800
        // us, a pass at 700 us sees sweep 1 and one at 800 us sees sweep 2.
        while (sweep + 1 < capture.sweep_count &&
               capture.sweep_time_us[sweep + 1] - capture.sweep_time_us[0] <= static_cast<uint64_t>(pass_us))
            sweep++;
        const timespec now = pass_time(pass_us);
        // Faults are evaluated in the order of `watched`, so several changes in one pass are
        // listed in the configuration's order.
        for (size_t k = 0; k < watched.size(); k++) {
            current[k] = (*watched[k].values)[sweep];
            const FaultChange change = fault_detection_evaluate(&records[k], &now);
            if (change == FaultChange::none) continue;
            events.push_back(CtlCheckEvent{records[k].id, change == FaultChange::activated, sweep, pass_us, current[k]});
        }
    };
    int64_t last = -1;
    for (int64_t pass_us : passes) {
        // The expiry is searched again after each extra pass, because that pass may have activated
        // a fault; moving `last` up gives the loop its progress. With sweeps every 400 us and a 1
        // ms delay timed from 0, a pass runs at 1000 us, between those at 800 and 1200, with the
        // values of sweep 2.
        for (int64_t expiry; at_expiries && (expiry = next_expiry(records, last, pass_us)) >= 0; last = expiry)
            pass(expiry);
        pass(pass_us);
        last = pass_us;
    }
    return events;
}

// Compares fault, kind and order but not sweep, time or value, as these shift with the phase even
// when the same changes are noticed.
bool same_events(const std::vector<CtlCheckEvent> &a, const std::vector<CtlCheckEvent> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].fault_id != b[i].fault_id || a[i].active != b[i].active) return false;
    return true;
}

// Puts a sweep on the time scale of the passes, where sweep 0 is at 0.
int64_t since_start_us(const Capture &capture, uint32_t sweep) {
    return static_cast<int64_t>(capture.sweep_time_us[sweep]) - capture.sweep_time_us[0];
}

// The point table counts only for CURVE_FSCALE, so differing contents under another curve type do
// not raise a note. Numbers are compared exactly.
bool same_calibration(const Calibration &a, const Calibration &b) {
    return a.curve_type == b.curve_type && a.a == b.a && a.b == b.b && a.c == b.c &&
           a.zero_clamp_threshold == b.zero_clamp_threshold &&
           (a.curve_type != CURVE_FSCALE || memcmp(a.points, b.points, sizeof a.points) == 0);
}

// The result points into `config` and is null for an id the configuration does not have.
const FaultView *config_fault(const CtlCheckConfig &config, uint16_t id) {
    for (const FaultView &f : config.faults)
        if (f.id == id) return &f;
    return nullptr;
}

// Whether the capture's first recorded event of fault `id` is its clearing: it was active
// when the capture began.
bool recorded_active_at_start(const Capture &capture, uint16_t id) {
    // The first event of the fault decides. An activation means it was inactive before, and with
    // no event at all it is taken as inactive.
    for (uint32_t t = 0; t < capture.trigger_count; t++) {
        const CaptureTrigger &trigger = capture.triggers[t];
        if (trigger.kind == CaptureTriggerKind::fault && trigger.fault.id == id) return !trigger.fault.active;
    }
    return false;
}

std::string source_text(const FaultView &fault) {
    char text[16];
    condition_source_format(text, sizeof text, fault.source.is_adc_source, fault.source.channel_or_pin);
    return text;
}

std::string fault_label(const CtlCheckConfig &config, uint16_t id) {
    // Recorded or simulated events are labelled by id; an id without a configured fault shows "?"
    // as its name.
    const FaultView *f = config_fault(config, id);
    return ctl_format("%u \"%s\"", id, f ? f->source.name : "?");
}

// Two decimals keep differences below a millisecond visible: 2500 us reads "2.50".
std::string ms_text(int64_t us) { return ctl_format("%.2f", static_cast<double>(us) / 1000.0); }

}  // namespace

bool ctl_check_load_database(const std::string &path, CtlCheckConfig *out, std::string *error) {
    if (!readable_database(path, error)) return false;
    BoardSystemSnapshot snapshot{};
    bool copied = false;
    {
        QuietLines quiet;
        generic_board_init(path.c_str());
        // The snapshot has to be taken between init and cleanup, and is read after the cleanup.
        // The inner block ends the silence as soon as the agent's store is done with.
        copied = generic_board_snapshot(&snapshot, false);
        generic_board_cleanup();
    }
    if (!copied) {
        // The release also runs on the failure path, so whatever the snapshot call obtained is
        // given back.
        generic_board_snapshot_release(&snapshot);
        *error = "out of memory";
        return false;
    }
    out->board = snapshot.board;
    // The array belongs to the snapshot, so its elements are copied before the release below.
    out->faults.assign(snapshot.faults.faults, snapshot.faults.faults + snapshot.faults.count);
    generic_board_snapshot_release(&snapshot);
    return true;
}

CtlCheckResult ctl_check_run(const Capture &capture, const CtlCheckConfig &config, const CtlCheckOptions &options) {
    CtlCheckResult result;
    const uint32_t n = capture.sweep_count;
    // One slot per source, filled when the first fault needs it. The arrays have a fixed size, so
    // the addresses kept in `watched` stay valid while later faults fill other slots.
    std::vector<float> adc[16], input[4];
    std::vector<Watched> watched;
    for (const FaultView &fault : config.faults) {
        const unsigned source = fault.source.channel_or_pin;
        const std::vector<float> *values = nullptr;
        if (fault.source.is_adc_source) {
            // The range test comes before the source number is used as an index; a number outside
            // it is treated like a channel the capture lacks.
            const CaptureChannel *channel = source < 16 ? ctl_capture_channel(capture, source) : nullptr;
            // An empty slot means not computed yet. Further faults on the channel reuse the
            // values, and the note about differing calibration appears once per channel.
            if (channel && adc[source].empty()) {
                const bool own = options.calibration == CtlCheckCalibration::database;
                const AdcChannel &db = config.board.channels[source];
                adc[source] = channel_values(*channel, own ? db.avg_samples : channel->avg_samples,
                                             own ? db.calibration : channel->calibration, n);
                if (own && (db.avg_samples != channel->avg_samples ||
                            !same_calibration(db.calibration, channel->calibration)))
                    result.notes.push_back(ctl_format("channel %u: the database averages %u readings through %s; the "
                                                  "capture was recorded with %u through %s",
                                                  source, db.avg_samples,
                                                  ctl_calibration_text(db.calibration).c_str(),
                                                  channel->avg_samples,
                                                  ctl_calibration_text(channel->calibration).c_str()));
            }
            if (channel) values = &adc[source];
        } else {
            const CaptureInput *in = source < 4 ? ctl_capture_input(capture, source) : nullptr;
            // The inversion comes from the database whatever options.calibration says; that option
            // governs the analogue channels alone.
            if (in && input[source].empty())
                input[source] = input_values(*in, config.board.inputs[source].invert_logic != 0, n);
            if (in) values = &input[source];
        }
        // Reached when the capture has no such source. A source it holds but never read still has
        // values, all NAN, and its fault counts as evaluated.
        if (!values) {
            result.notes.push_back(ctl_format("fault %s watches %s, which the capture does not hold: not evaluated",
                                          fault_label(config, fault.id).c_str(), source_text(fault).c_str()));
            continue;
        }
        const bool starts_active = recorded_active_at_start(capture, fault.id);
        if (starts_active)
            result.notes.push_back(ctl_format("fault %s starts active: the capture's first event of it is its clearing",
                                          fault_label(config, fault.id).c_str()));
        // `fault` must be a reference into config.faults here, since its address is kept for the
        // runs below.
        watched.push_back(Watched{&fault, values, starts_active});
    }
    result.evaluated_faults = static_cast<uint32_t>(watched.size());

    // Stays in force until the function returns, because each simulate call below can make the
    // detection print.
    QuietLines quiet;
    std::vector<int64_t> passes(n);
    for (uint32_t i = 0; i < n; i++) passes[i] = since_start_us(capture, i);
    // The reference run: a pass at each sweep and at each delay's end. The phases below are
    // measured against its events.
    result.events = simulate(capture, watched, passes, true);

    // The agent's passes, once per phase against the sweeps.
    const CtlSweepPace pace = ctl_capture_pace(capture);
    // A period of 0 would keep the pass loop below from advancing, so it becomes 1.
    const uint32_t period = options.pass_period_us ? options.pass_period_us : 1;
    const uint32_t per_period = pace.median_us ? period / pace.median_us : 1;
    // One phase per sweep that fits into a period, within 1 and the maximum. Sweeps of 400 us and
    // a period of 10000 us give 25 phases; sweeps of 100 us would give 100, cut to 64 by default;
    // sweeps longer than the period give 0, raised to 1.
    result.phases = std::max<uint32_t>(1, std::min<uint32_t>(options.max_phases ? options.max_phases : 1, per_period));
    // Start values for the minimum and maximum searches. They remain in place if no phase agrees,
    // so the lags have meaning only when agreeing_phases is above 0.
    result.lag_min_us.assign(result.events.size(), INT64_MAX);
    result.lag_max_us.assign(result.events.size(), INT64_MIN);
    const int64_t span = since_start_us(capture, n - 1);
    for (uint32_t phase = 0; phase < result.phases; phase++) {
        // Spreads the phases evenly over the period: 25 phases of 10000 us start at 0, 400, 800
        // and so on up to 9600. The product is formed in 64 bits before the division.
        const int64_t offset = static_cast<int64_t>(phase) * period / result.phases;
        passes.clear();
        for (int64_t t = offset; t <= span; t += period) passes.push_back(t);
        // No extra passes at expiries here: a delay that runs out between two passes is noticed at
        // the next one.
        const std::vector<CtlCheckEvent> events = simulate(capture, watched, passes, false);
        if (!same_events(events, result.events)) {
            // The first differing phase is kept as the report's example; later ones merely lower
            // the count of agreeing phases.
            if (!result.phase_differs) {
                result.phase_differs = true;
                result.other_events = events;
                result.other_phase_us = offset;
            }
            continue;
        }
        result.agreeing_phases++;
        for (size_t k = 0; k < events.size(); k++) {
            // Pairing by position is valid because same_events held. An event at 400 us is noticed
            // at 10000 us in the phase starting at 0, a lag of 9600, and with no lag in the phase
            // starting at 400.
            const int64_t lag = events[k].pass_us - result.events[k].pass_us;
            result.lag_min_us[k] = std::min(result.lag_min_us[k], lag);
            result.lag_max_us[k] = std::max(result.lag_max_us[k], lag);
        }
    }
    return result;
}

namespace {

// Microseconds from the first trigger's sweep to an event's pass.
int64_t event_offset_us(const Capture &capture, const CtlCheckEvent &event) {
    // Needs a capture with at least one trigger. Events before it come out negative: a trigger at
    // 50000 us and an event at 48000 us give -2000.
    return event.pass_us - since_start_us(capture, capture.triggers[0].sweep);
}

std::string event_row(const Capture &capture, const CtlCheckConfig &config, const CtlCheckEvent &event) {
    // The column widths match the heading line in ctl_check_report and must change together with
    // it.
    return ctl_format("  %7u %11s  %-36s %-10s %s\n", event.sweep,
                  ctl_format_offset_us(event_offset_us(capture, event)).c_str(),
                  fault_label(config, event.fault_id).c_str(), event.active ? "activates" : "clears",
                  ctl_format_float(event.value).c_str());
}

// The capture's own fault events for faults of the configuration, in their order.
std::vector<const CaptureTrigger *> recorded_events(const Capture &capture, const CtlCheckConfig &config) {
    // Holds pointers into the capture's triggers. Events of faults absent from the configuration
    // are left out, as the check cannot produce them.
    std::vector<const CaptureTrigger *> recorded;
    for (uint32_t t = 0; t < capture.trigger_count; t++) {
        const CaptureTrigger &trigger = capture.triggers[t];
        if (trigger.kind == CaptureTriggerKind::fault && config_fault(config, trigger.fault.id))
            recorded.push_back(&trigger);
    }
    return recorded;
}

// How the capture's own fault events compare with the check's. The board records events
// from the trigger that opened the capture on, each seen by a pass at most two pass periods
// (one of them a delay's last) after the sweep that made it: the check's events from that
// long before the first trigger on are compared.
std::string recorded_text(const Capture &capture, const CtlCheckConfig &config, const CtlCheckResult &result,
                          const CtlCheckOptions &options) {
    const std::vector<const CaptureTrigger *> recorded = recorded_events(capture, config);
    if (recorded.empty()) return "The capture holds no event of these faults.\n";
    // With the first trigger at 50000 us and a 10000 us period, events from 30000 us on are
    // compared. The product is signed, so an early trigger gives a negative bound, which admits
    // every event.
    const int64_t from_us = since_start_us(capture, capture.triggers[0].sweep) - 2 * int64_t{options.pass_period_us};
    std::vector<const CtlCheckEvent *> compared;
    for (const CtlCheckEvent &event : result.events)
        if (event.pass_us >= from_us) compared.push_back(&event);
    bool same = recorded.size() == compared.size();
    int64_t low = INT64_MAX, high = INT64_MIN;
    // Pairs are compared by position and the loop stops at the first mismatch, so `low` and `high`
    // are complete only if `same` is still true afterwards.
    for (size_t k = 0; same && k < recorded.size(); k++) {
        const CtlCheckEvent &event = *compared[k];
        same = recorded[k]->fault.id == event.fault_id && recorded[k]->fault.active == event.active;
        const int64_t lag = since_start_us(capture, recorded[k]->sweep) - event.pass_us;
        low = std::min(low, lag);
        high = std::max(high, lag);
    }
    std::string text;
    if (same) {
        text = ctl_format("The board's own events in the capture (from its first trigger on): the same %zu, recorded "
                      "%s to %s ms after the times above.\n",
                      recorded.size(), ms_text(low).c_str(), ms_text(high).c_str());
    } else {
        text = "The board's own events in the capture (from its first trigger on) differ:\n";
        for (const CaptureTrigger *trigger : recorded)
            text += ctl_format("  %7u %11s  %-36s %s\n", trigger->sweep,
                           ctl_format_offset_us(ctl_capture_offset_us(capture, trigger->sweep)).c_str(),
                           fault_label(config, trigger->fault.id).c_str(),
                           trigger->fault.active ? "activated" : "cleared");
    }
    // Said in both cases, since a cut-off list of triggers can by itself explain missing recorded
    // events.
    if (capture.triggers_dropped)
        text += ctl_format("(the capture recorded only its first %u triggers; %u more were not recorded)\n",
                       capture.trigger_count, capture.triggers_dropped);
    return text;
}

}  // namespace

std::string ctl_check_report(const Capture &capture, const CtlCheckConfig &config, const CtlCheckResult &result,
                             const CtlCheckOptions &options) {
    std::string text = options.calibration == CtlCheckCalibration::database
                           ? "Values: the database's calibrations and averaging windows.\n"
                           : "Values: the capture's calibrations and averaging windows.\n";
    // Notes are stored without a closing full stop; it is added here, while the JSON output
    // carries them without it.
    for (const std::string &note : result.notes) text += "Note: " + note + ".\n";
    text += ctl_format("\n%u of %zu faults evaluated: %zu event%s, each at the sweep whose reading made it (a delay: "
                       "where it ran out)\n",
                   result.evaluated_faults, config.faults.size(), result.events.size(),
                   result.events.size() == 1 ? "" : "s");
    if (!result.events.empty()) {
        text += ctl_format("  %7s %11s  %-36s %-10s %s\n", "sweep", "time", "fault", "event", "value");
        for (const CtlCheckEvent &event : result.events) text += event_row(capture, config, event);
    }
    text += "\n";
    const double period_ms = options.pass_period_us / 1000.0;
    // At least one phase has run, so agreement of all of them means the lag limits hold real
    // values and not their start values.
    if (result.agreeing_phases == result.phases) {
        int64_t low = 0, high = 0;
        // Without events the lag vectors are empty, and the element searches would have nothing to
        // point to.
        if (!result.events.empty()) {
            low = *std::min_element(result.lag_min_us.begin(), result.lag_min_us.end());
            high = *std::max_element(result.lag_max_us.begin(), result.lag_max_us.end());
        }
        text += ctl_format("The agent's detection pass, every %g ms: in each of its %u phases against the sweeps the "
                       "same events", period_ms, result.phases);
        text += result.events.empty() ? ".\n"
                                      : ctl_format(", noticed %s to %s ms after the times above.\n", ms_text(low).c_str(),
                                               ms_text(high).c_str());
    } else {
        text += ctl_format("The agent's detection pass, every %g ms: %u of its %u phases against the sweeps give other "
                       "events (a condition held for less than a pass);\nat phase %s ms for instance:\n",
                       period_ms, result.phases - result.agreeing_phases, result.phases,
                       ms_text(result.other_phase_us).c_str());
        // A phase may differ by noticing nothing at all; the line keeps the example from looking
        // cut off.
        if (result.other_events.empty()) text += "  (no events)\n";
        for (const CtlCheckEvent &event : result.other_events) text += event_row(capture, config, event);
    }
    return text + recorded_text(capture, config, result, options);
}

std::string ctl_check_json(const Capture &capture, const CtlCheckConfig &config, const CtlCheckResult &result) {
    CjsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "capture_id", capture.id);
    // The array belongs to `root` from here on, and `root` frees the whole tree when it goes out
    // of scope.
    cJSON *events = cJSON_AddArrayToObject(root.get(), "events");
    for (const CtlCheckEvent &event : result.events) {
        cJSON *item = cJSON_CreateObject();
        const FaultView *fault = config_fault(config, event.fault_id);
        cJSON_AddNumberToObject(item, "fault_id", event.fault_id);
        cJSON_AddStringToObject(item, "fault_name", fault ? fault->source.name : "");
        cJSON_AddBoolToObject(item, "active", event.active);
        cJSON_AddNumberToObject(item, "sweep", event.sweep);
        // Counted from the first trigger's sweep like the report's time column, so the capture
        // needs a trigger here too. JSON numbers are doubles, which hold whole microseconds
        // exactly up to 2^53.
        cJSON_AddNumberToObject(item, "t_us", static_cast<double>(event_offset_us(capture, event)));
        cJSON_AddNumberToObject(item, "value", event.value);
        // Hands the item over to the array; until this call nothing else owns it.
        cJSON_AddItemToArray(events, item);
    }
    cJSON_AddNumberToObject(root.get(), "phases", result.phases);
    cJSON_AddNumberToObject(root.get(), "agreeing_phases", result.agreeing_phases);
    cJSON *notes = cJSON_AddArrayToObject(root.get(), "notes");
    for (const std::string &note : result.notes) cJSON_AddItemToArray(notes, cJSON_CreateString(note.c_str()));
    CjsonText printed(cJSON_PrintUnformatted(root.get()));
    // Printing returns null on failure; the caller then still gets a valid, empty JSON object.
    return printed ? std::string(printed.get()) + "\n" : "{}\n";
}
