/*
 * Drives the firmware-update frame relay over byte streams held in temporary files and compares
 * what it prints, what it publishes and how it ends. A frame is a 4-byte big-endian length, a
 * two-letter type and the content, and the length covers type and content. Two tests go through
 * relay(), which runs the reading loop first and publishes its closing message afterwards, so one
 * list holds both kinds of message in order. The last test calls the reader alone and looks at
 * single frames.
 */
#include "firmware/fwup_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

// A length field: 4 bytes, big-endian.
std::string length_field(uint32_t length) {
    // The braces build a string from four chars, each cast keeping the low 8 bits of its shift:
    // 258 gives 00 00 01 02. Zero bytes stay in the string because its size comes from the list,
    // not from a terminator.
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// A well-formed frame: the length of type + content, then type and content.
std::string frame(const std::string &type, const std::string &content) {
    // Two content bytes after PR make a length of 4. Cases that need a wrong or cut length join
    // length_field() and raw bytes themselves.
    return length_field(static_cast<uint32_t>(type.size() + content.size())) + type + content;
}

struct Relayed {
    FwupOutcome outcome;
    std::vector<std::string> lines;
    std::vector<std::string> published;
};

// Publisher callback: context must point to the vector of strings, which receives its own copy of
// the message.
void collect(const char *json, void *context) { static_cast<std::vector<std::string> *>(context)->push_back(json); }

// Runs the relay over bytes given as a stream, then publishes its closing message,
// capturing stdout and everything published.
Relayed relay(const std::string &bytes) {
    FILE *in = tmpfile();
    EXPECT_NE(in, nullptr);
    if (!bytes.empty()) {
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), in), bytes.size());
    }
    // A stream that was written must be repositioned before it is read; this also takes the relay
    // back to the first byte.
    rewind(in);
    Relayed result;
    OutputCapture out;
    FwupResult relayed = fwup_frames_relay(in, collect, &result.published);
    // Taken before the closing message is published, so lines holds only what the relay itself
    // printed.
    result.lines = out.take_lines();
    fwup_frames_publish_result(collect, &result.published, relayed);
    result.outcome = relayed.outcome;
    fclose(in);
    return result;
}

const std::string kComplete = R"({"status":"complete","message":"Firmware update complete."})";

// published lists the progress messages and then the closing one. After a failed read no closing
// message is expected, so the list may be empty.
struct RelayCase {
    const char *what;
    std::string bytes;
    FwupOutcome outcome;
    std::vector<std::string> lines;
    std::vector<std::string> published;
};

TEST(FwupFrames, RelaysEachFrameType) {
    // The explicit size keeps the leading NUL, which would end a plain literal: 00 2A is 42.
    const std::string pr42 = frame("PR", std::string("\x00\x2A", 2));
    const RelayCase cases[] = {
        {"empty output is complete", "", FwupOutcome::complete, {}, {kComplete}},
        {"success text", frame("OK", "image verified"), FwupOutcome::complete, {"Success: image verified"}, {kComplete}},
        {"warning text", frame("WN", "slow media"), FwupOutcome::complete, {"Warning: slow media"}, {kComplete}},
        {"progress of length 4", pr42, FwupOutcome::complete, {"Progress: 42%"}, {R"({"progress":42})", kComplete}},
        {"progress uses the first two content bytes",
         frame("PR", std::string("\x00\x64\xFF\xFF", 4)),
         FwupOutcome::complete,
         {"Progress: 100%"},
         {R"({"progress":100})", kComplete}},
        {"progress is big-endian unsigned",
         frame("PR", std::string("\x01\x02", 2)),
         FwupOutcome::complete,
         {"Progress: 258%"},
         {R"({"progress":258})", kComplete}},
        {"progress of length 3 is skipped", frame("PR", std::string("\x2A", 1)) + pr42, FwupOutcome::complete,
         {"Progress: 42%"}, {R"({"progress":42})", kComplete}},
        {"unknown type shown as a number, reading goes on", frame("IN", "xyz") + frame("OK", "done"),
         FwupOutcome::complete, {"Unknown packet type: 494E", "Success: done"}, {kComplete}},
        {"error frame stops the reading",
         pr42 + frame("ER", std::string("\x00\x01", 2) + "bad \"image\"") + frame("OK", "never read"),
         FwupOutcome::error,
         {"Progress: 42%", "Error: bad \"image\""},
         {R"({"progress":42})", R"({"status":"error","message":"bad \"image\""})"}},
        {"error text ends at a NUL byte", frame("ER", std::string("\x00\x00" "disk\0full", 11)), FwupOutcome::error,
         {"Error: disk"}, {R"({"status":"error","message":"disk"})"}},
        {"error frame of length 4 has an empty text", frame("ER", std::string("\x00\x00", 2)), FwupOutcome::error,
         {"Error: "}, {R"({"status":"error","message":""})"}},
        {"zero length ends like the end of output", frame("OK", "a") + length_field(0) + frame("OK", "after"),
         FwupOutcome::complete, {"Success: a"}, {kComplete}},
        {"a partial length field ends the output", frame("OK", "a") + std::string("\x00\x00", 2),
         FwupOutcome::complete, {"Success: a"}, {kComplete}},
        {"frame shorter than announced", pr42 + length_field(10) + "OKabc", FwupOutcome::read_failed,
         {"Progress: 42%", "Failed to read packet"}, {R"({"progress":42})"}},
        {"length 1 is shorter than its type", length_field(1) + "O" + frame("OK", "after"), FwupOutcome::read_failed,
         {"Failed to read packet"}, {}},
        {"error frame of length 3", frame("ER", "x") + frame("OK", "after"), FwupOutcome::read_failed,
         {"Failed to read packet"}, {}},
        {"error frame of length 2", frame("ER", ""), FwupOutcome::read_failed, {"Failed to read packet"}, {}},
        {"length above the limit is not buffered", length_field(kFwupMaxFrameLength + 1) + "OKabc",
         FwupOutcome::read_failed, {"Failed to read packet"}, {}},
        {"largest length", length_field(0xFFFFFFFFu) + "OK", FwupOutcome::read_failed, {"Failed to read packet"}, {}},
    };
    for (const RelayCase &c : cases) {
        SCOPED_TRACE(c.what);
        Relayed r = relay(c.bytes);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.published, c.published);
    }
}

TEST(FwupFrames, FrameOfTheLimitIsRead) {
    // The type takes 2 bytes of the announced length, so this frame announces exactly
    // kFwupMaxFrameLength; one more is refused in the table above.
    std::string content(kFwupMaxFrameLength - 2, 'z');
    Relayed r = relay(frame("IN", content));
    EXPECT_EQ(r.outcome, FwupOutcome::complete);
    EXPECT_EQ(r.lines, std::vector<std::string>{"Unknown packet type: 494E"});
}

TEST(FwupFrames, ReaderGivesTypeAndContent) {
    FILE *in = tmpfile();
    ASSERT_NE(in, nullptr);
    std::string bytes = frame("WN", "hello") + frame("ER", std::string("\x00\x07", 2) + "x");
    fwrite(bytes.data(), 1, bytes.size(), in);
    rewind(in);

    FwupFrame f;
    ASSERT_EQ(fwup_frames_read(in, &f), FwupRead::frame);
    EXPECT_EQ(f.type, kFwupFrameWarning);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.content()), f.content_length), "hello");
    ASSERT_EQ(fwup_frames_read(in, &f), FwupRead::frame);
    EXPECT_EQ(f.type, kFwupFrameError);
    // The reader leaves the content whole: the two bytes before an error text, 00 07 here, are
    // still part of it, and it is the relay that leaves them out.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.content()), f.content_length), std::string("\x00\x07x", 3));
    EXPECT_EQ(fwup_frames_read(in, &f), FwupRead::end);
    // Reaching the end leaves bytes null, so nothing of the last frame can be read through f
    // afterwards.
    EXPECT_EQ(f.bytes, nullptr);
    fclose(in);
}

}  // namespace
