// The crash report's reader of addr2line's answer, fed through a pipe as the command's
// output would be: the function and location lines with the agent's buffer sizes, over-long
// lines cut without losing the line after them, and answers with fewer or more lines.
#include "core/crash_report_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Symbol {
    int lines;
    std::string function;
    std::string location;
};

// Reads `output` as the crash report does, with its buffers of 256 and 512 bytes. A writer
// thread feeds the pipe, so answers longer than the pipe's capacity work too.
Symbol read_symbol(const std::string &output) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        while (done < output.size()) {
            ssize_t n = write(fds[1], output.data() + done, output.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    char function[256];
    char location[512];
    int lines = crash_report_read_symbol(fds[0], function, sizeof function, location, sizeof location);
    writer.join();
    close(fds[0]);
    return {lines, function, location};
}

TEST(CrashReportReadSymbol, KeepsBothLinesWhateverTheirLength) {
    const std::string long_name = "std::map<" + std::string(5000, 'K') + ", int>::find(int const&)";
    const std::string long_location = "/src/" + std::string(700, 'd') + "/file.cpp:12";
    const struct {
        const char *what;
        std::string output;
        Symbol expected;
    } cases[] = {
        {"function and location", "main\n/src/main.cpp:42\n", {2, "main", "/src/main.cpp:42"}},
        {"unresolved", "??\n??:0\n", {2, "??", "??:0"}},
        {"function name over its buffer: cut, location whole", long_name + "\n/src/map.h:7\n",
         {2, long_name.substr(0, 255), "/src/map.h:7"}},
        {"function name of exactly 255 characters", std::string(255, 'f') + "\nx.cpp:1\n",
         {2, std::string(255, 'f'), "x.cpp:1"}},
        {"function name of 256 characters", std::string(256, 'f') + "\nx.cpp:1\n",
         {2, std::string(255, 'f'), "x.cpp:1"}},
        {"location over its buffer", "f\n" + long_location + "\n", {2, "f", long_location.substr(0, 511)}},
        {"both over their buffers", long_name + "\n" + long_location + "\n",
         {2, long_name.substr(0, 255), long_location.substr(0, 511)}},
        {"no line break at the end", "f\nx.cpp:3", {2, "f", "x.cpp:3"}},
        {"further lines dropped", "f\nx.cpp:3\n(inlined by) g\ny.cpp:4\n", {2, "f", "x.cpp:3"}},
        {"function line only", "f\n", {1, "f", ""}},
        {"over-long function line only", long_name, {1, long_name.substr(0, 255), ""}},
        {"empty function line", "\nx.cpp:3\n", {2, "", "x.cpp:3"}},
        {"nothing", "", {0, "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Symbol got = read_symbol(c.output);
        EXPECT_EQ(got.lines, c.expected.lines);
        EXPECT_EQ(got.function, c.expected.function);
        EXPECT_EQ(got.location, c.expected.location);
    }
}

}  // namespace
