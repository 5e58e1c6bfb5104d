// A capture played into the simulator for a running agent (see replay_scenario.h).
#include "support/replay_scenario.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/capture_format.h"
#include "support/db_fixture.h"
#include "support/tempdir.h"
#include "util/raii.h"

namespace {

// Reads the lines a file gains, each with the monotonic time it was first seen.
class LineFollower {
  public:
    explicit LineFollower(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
    }
    ~LineFollower() {
        if (fd_ >= 0) close(fd_);
    }
    // Calls `take(line, ns)` for every whole line written since the last call.
    template <typename Take> void poll(Take take) {
        char buffer[8192];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) {
            const uint64_t now = boardsim_now_ns();
            pending_.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                take(pending_.substr(0, end), now);
                pending_.erase(0, end + 1);
            }
        }
    }

  private:
    int fd_;
    std::string pending_;
};

// The whole number that follows `label` in `text`; 0 when there is none.
int64_t number_after(const std::string &text, const char *label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? 0 : strtoll(text.c_str() + at + strlen(label), nullptr, 10);
}

// A pseudo-random noise of -amplitude..amplitude, the same in every run.
struct Noise {
    uint32_t state = 12345;
    int next(int amplitude) {
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
    }
};

}  // namespace

ReplayRun replay_into_agent(AgentSandbox &sandbox, AgentProcess &agent, const std::string &capture,
                            const std::string &record) {
    ReplayRun run;
    LineFollower lines(sandbox.file("agent.stdout"));
    std::atomic<bool> done{false};
    int status = -1;
    std::thread player([&] {
        status = run_program({harness_paths().boardsim_cli, "--state", sandbox.state_file(), "replay", capture,
                              "--record", record},
                             &run.cli_output, std::chrono::seconds(120));
        done.store(true);
    });
    static const std::string kNotified = "Fault notification sent to agent_fault queue: fault_id=";
    struct Seen {
        int id;
        bool active;
        uint64_t ns;
    };
    std::vector<Seen> seen;
    auto take = [&](const std::string &line, uint64_t ns) {
        if (line.compare(0, kNotified.size(), kNotified) != 0) return;
        char *end = nullptr;
        const long id = strtol(line.c_str() + kNotified.size(), &end, 10);
        if (end == line.c_str() + kNotified.size()) return;
        const std::string rest(end);
        if (rest == ", active=true" || rest == ", active=false") seen.push_back(Seen{static_cast<int>(id), rest == ", active=true", ns});
    };
    while (!done.load()) {
        lines.poll(take);
        usleep(300);
    }
    player.join();
    // The replay holds its last readings: nothing changes any more, but the last
    // notifications may still be on their way out of a busy agent.
    for (size_t heard = seen.size(), quiet = 0; quiet < 10; quiet = seen.size() == heard ? quiet + 1 : 0) {
        heard = seen.size();
        usleep(100000);
        lines.poll(take);
    }

    const uint64_t start_ns = number_after(run.cli_output, "sweep 0 plays at monotonic ");
    if (status != 0 || start_ns == 0) {
        run.error = "talvik-boardsim replay ended with " + std::to_string(status) + ":\n" + run.cli_output +
                    "\nthe agent:\n" + agent.dump();
        return run;
    }
    run.start_ns = start_ns;
    run.first_sweep_us = number_after(run.cli_output, "read, the first ");
    for (const Seen &s : seen) {
        // Only what the replay made: from its start on.
        if (s.ns < run.start_ns) continue;
        run.noticed.push_back(ReplayedFault{s.id, s.active, static_cast<int64_t>(s.ns - run.start_ns) / 1000});
    }
    run.ok = true;
    return run;
}

std::vector<ReplayedFault> checked_faults(const std::string &capture, const std::string &db) {
    std::string output;
    const int status =
        run_program({harness_paths().talvikctl, "capture", "check", capture, "--db", db, "--json"}, &output);
    CjsonPtr json(status == 0 ? cJSON_Parse(output.c_str()) : nullptr);
    const cJSON *events = cJSON_GetObjectItemCaseSensitive(json.get(), "events");
    if (!cJSON_IsArray(events)) {
        ADD_FAILURE() << "talvikctl capture check ended with " << status << ":\n" << output;
        return {};
    }
    std::vector<ReplayedFault> faults;
    const cJSON *event;
    cJSON_ArrayForEach(event, events) {
        faults.push_back(ReplayedFault{cJSON_GetObjectItem(event, "fault_id")->valueint,
                                       cJSON_IsTrue(cJSON_GetObjectItem(event, "active")) != 0,
                                       static_cast<int64_t>(cJSON_GetObjectItem(event, "t_us")->valuedouble),
                                       static_cast<uint32_t>(cJSON_GetObjectItem(event, "sweep")->valuedouble)});
    }
    return faults;
}

std::vector<uint32_t> capture_sweep_times(const std::string &capture) {
    const std::string body = read_file(capture);
    Capture c{};
    char reason[128];
    if (capture_decode(body.data(), body.size(), &c, reason, sizeof reason) != 0) return {};
    std::vector<uint32_t> times(c.sweep_time_us, c.sweep_time_us + c.sweep_count);
    capture_release(&c);
    return times;
}

uint32_t median_step_us(const std::vector<uint32_t> &times) {
    std::vector<uint32_t> steps;
    for (size_t i = 1; i < times.size(); i++) steps.push_back(times[i] - times[i - 1]);
    if (steps.empty()) return 0;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

namespace {

std::string sequence(const std::vector<ReplayedFault> &faults) {
    std::string text;
    for (const ReplayedFault &f : faults) text += std::to_string(f.fault_id) + (f.active ? "+ " : "- ");
    return text;
}

// The time the agent lost to its own pauses (steps longer than the median) over the
// `count` sweeps up to sweep `sweep`.
int64_t lost_before(const std::vector<uint32_t> &times, uint32_t sweep, uint32_t count) {
    const uint32_t median = median_step_us(times);
    int64_t lost = 0;
    for (uint32_t i = sweep >= count ? sweep - count + 1 : 1; i <= sweep && i < times.size(); i++) {
        const int64_t step = static_cast<int64_t>(times[i]) - times[i - 1];
        if (step > median) lost += step - median;
    }
    return lost;
}

// The last sweep of `times` at or before `t_us` microseconds from sweep `from`.
uint32_t sweep_at(const std::vector<uint32_t> &times, uint32_t from, int64_t t_us) {
    uint32_t sweep = from;
    while (sweep > 0 && static_cast<int64_t>(times[sweep]) - times[from] > t_us) sweep--;
    return sweep;
}

// What an agent lost among the readings that decided `made`, with the configuration of
// write_replay_test_database: the channel's window (4 readings of channel 2, 8 of channel
// 5), or the door's reading at its opening and at the end of its 100 ms delay.
int64_t lost_deciding(const std::vector<uint32_t> &times, const ReplayedFault &made) {
    if (made.fault_id != 3) return lost_before(times, made.sweep, made.fault_id == 1 ? 4 : 8);
    return lost_before(times, made.sweep, 1) + lost_before(times, sweep_at(times, made.sweep, -100000) + 1, 2);
}

}  // namespace

ReplayComparison compare_replay(const ReplayRun &first, const ReplayRun &second, const std::string &original,
                                const std::string &replayed, const std::string &db) {
    ReplayComparison c;
    const std::vector<ReplayedFault> made_first = checked_faults(original, db), made_second = checked_faults(replayed, db);
    c.raised_first = sequence(first.noticed);
    c.raised_second = sequence(second.noticed);
    c.made_first = sequence(made_first);
    c.made_second = sequence(made_second);
    const std::vector<uint32_t> times_first = capture_sweep_times(original), times_second = capture_sweep_times(replayed);
    c.sweep_us = median_step_us(times_first);
    if (c.raised_second != c.raised_first || c.made_first != c.raised_first || c.made_second != c.raised_first)
        return c;
    // Each record's trigger is its sweep 0: a check's times are from it. The original
    // record's sweep 0 came first.first_sweep_us after its signal's start; the replay
    // played it at its own start, and its record's sweep 0 came second.first_sweep_us after.
    for (size_t k = 0; k < made_first.size(); k++) {
        ReplayedEvent e;
        e.fault_id = made_first[k].fault_id;
        e.active = made_first[k].active;
        e.made_first_us = made_first[k].t_us;
        e.made_second_us = made_second[k].t_us + second.first_sweep_us;
        e.noticed_first_us = first.noticed[k].t_us - first.first_sweep_us;
        e.noticed_second_us = second.noticed[k].t_us;
        e.lost_us = lost_deciding(times_first, made_first[k]) + lost_deciding(times_second, made_second[k]);
        c.events.push_back(e);
    }
    return c;
}

TestCapture replay_test_signal() {
    constexpr uint32_t kSweeps = 8000, kPeriodUs = 250;
    TestCapture c;
    c.id = "20261215T052345.000Z-1";
    c.board = "replay-test";
    c.sweep_time_us = test_sweep_times(kSweeps, kPeriodUs);
    TestCaptureChannel temperature = test_linear_channel(2, "Temperature", "C", 4, 0.1f, -20.0f);
    TestCaptureChannel pressure = test_linear_channel(5, "Pressure", "bar", 8, 0.01f, 0.0f);
    TestCaptureInput door;
    door.id = 1;
    door.name = "Door";
    Noise noise;
    for (uint32_t i = 0; i < kSweeps; i++) {
        const double t = i * kPeriodUs / 1e6;
        temperature.raw.push_back(static_cast<int16_t>((t >= 0.6 && t < 1.1 ? 1010 : 950) + noise.next(3)));
        const bool low = static_cast<int>(t / 0.25) % 2 == 1;
        pressure.raw.push_back(static_cast<int16_t>((low ? 300 : 600) + noise.next(2)));
        door.state.push_back(t >= 0.7 && t < 1.4 ? 1 : 0);
    }
    c.channels = {temperature, pressure};
    c.inputs = {door};
    c.triggers = {test_request_trigger(0, "replay-test")};
    return c;
}

void write_replay_test_database(const std::string &path) {
    TestDatabase db(path);
    db.add_channel(2, 1, "Temperature", "C", 1);
    db.add_calibration(2, "linear", R"({"a":0.1,"b":-20,"c":0})", std::nullopt, nullptr);
    db.add_channel(5, 1, "Pressure", "bar", 2);
    db.add_calibration(5, "linear", R"({"a":0.01,"b":0,"c":0})", std::nullopt, nullptr);
    db.add_input(1, 1, "Door", 0);
    db.add_fault(1, "Over temperature", 0, 1);
    db.add_condition(1, "adc-2", "greater_than", 0, 80, 2);
    db.add_fault(2, "Low pressure", 0, 1);
    db.add_condition(2, "adc-5", "less_than", 3.5, 0, 0.2);
    db.add_fault(3, "Door open", 100, 1);
    db.add_condition(3, "gpio-1", "greater_than", 0, 0, 0);
}
