// The log: the default sink's exact bytes on stdout and stderr, lines longer than the
// stack's buffer, sinks replaced and restored, and whole lines from several threads.
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/tempdir.h"

namespace {

// What the default sink writes to file descriptor fd while fn runs.
template <typename Fn> std::string written_to(int fd, Fn &&fn) {
    TempDir dir;
    std::string path = dir.file("out");
    FILE *file = fopen(path.c_str(), "w+");
    EXPECT_NE(file, nullptr);
    // Text still buffered for the stream must go to its old destination; flushed after the dup2 it
    // would land in the file.
    fflush(fd == 1 ? stdout : stderr);
    int saved = dup(fd);
    dup2(fileno(file), fd);
    // A capture around this call may have its own sink in place, so that one is put aside while fn
    // runs and put back afterwards.
    LogSink sink;
    void *context;
    log_sink_current(&sink, &context);
    log_set_sink(nullptr, nullptr);
    fn();
    log_set_sink(sink, context);
    // Nothing is flushed before the descriptor is switched back, so the sink must have handed its
    // line over by the time fn returns.
    dup2(saved, fd);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with file, which the writes have left at the
    // end.
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

TEST(Log, TheDefaultSinkWritesEachLineToItsStream) {
    EXPECT_EQ(written_to(1, [] { log_line(LOG_INFO, "Fault ID %d triggered immediately", 12); }),
              "Fault ID 12 triggered immediately\n");
    EXPECT_EQ(written_to(2, [] { log_line(LOG_ERROR, "SQL error: %s", "no such table"); }), "SQL error: no such table\n");
    EXPECT_EQ(written_to(1, [] { log_line(LOG_ERROR, "not on stdout"); }), "");
    // A record of two lines goes out as it is written.
    EXPECT_EQ(written_to(1, [] { log_line(LOG_INFO, "first\n second"); }), "first\n second\n");
}

TEST(Log, LongLinesArriveWhole) {
    // With newline and terminator a text of 510 needs 512 bytes and one of 511 needs 513, so the
    // short lengths cross that border one by one.
    for (size_t length : {510u, 511u, 512u, 5000u, 300000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        OutputCapture out;
        log_line(LOG_INFO, "%s", text.c_str());
        EXPECT_EQ(out.take(), text + "\n");
    }
}

TEST(Log, CapturesTakeTheirStreamAndRestoreTheSinkBefore) {
    OutputCapture out;
    {
        // The inner capture takes the error line and lets info pass to the outer one. Its end at
        // the closing brace puts the outer sink back, which the line "after" relies on.
        OutputCapture err(2);
        log_line(LOG_INFO, "info");
        log_line(LOG_ERROR, "error");
        EXPECT_EQ(err.take(), "error\n");
    }
    log_line(LOG_INFO, "after");
    EXPECT_EQ(out.take_lines(), (std::vector<std::string>{"info", "after"}));

    std::vector<std::string> silent = stdout_lines_of([] {
        LogSink sink;
        void *context;
        log_sink_current(&sink, &context);
        log_set_sink(log_sink_silent, nullptr);
        log_line(LOG_INFO, "dropped");
        log_set_sink(sink, context);
        log_line(LOG_INFO, "kept");
    });
    EXPECT_EQ(silent, std::vector<std::string>{"kept"});
}

TEST(Log, LinesOfSeveralThreadsNeverCutIntoEachOther) {
    OutputCapture out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 500; i++) log_line(LOG_INFO, "%d:%s", t, body.c_str());
        });
    for (std::thread &thread : threads) thread.join();
    std::vector<std::string> lines = out.take_lines();
    ASSERT_EQ(lines.size(), 2000u);
    for (const std::string &line : lines) {
        // A whole line is a digit, a colon and 200 letters. The length is asserted first because
        // substr(2) throws on a line shorter than two. For thread 2 the body must be 'a' + 2, so
        // 200 times 'c'.
        ASSERT_EQ(line.size(), 202u);
        EXPECT_EQ(line.substr(2), std::string(200, static_cast<char>('a' + (line[0] - '0'))));
    }
}

}  // namespace
