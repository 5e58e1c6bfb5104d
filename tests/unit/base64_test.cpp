// Base64: the RFC 4648 vectors both ways, every byte value through a round trip, and the
// texts a strict decoder refuses.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string &bytes) {
    std::string text(base64_encoded_length(bytes.size()), '?');
    base64_encode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), text.data());
    return text;
}

bool decode(const std::string &text, std::string *bytes) {
    std::vector<uint8_t> out(base64_decoded_max(text.size()) + 1);
    size_t n = 0;
    if (!base64_decode(text.data(), text.size(), out.data(), &n)) return false;
    bytes->assign(reinterpret_cast<const char *>(out.data()), n);
    return true;
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(encode(bytes), text);
        std::string back;
        ASSERT_TRUE(decode(text, &back));
        EXPECT_EQ(back, bytes);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; i++) bytes.push_back(static_cast<char>(255 - i));
    for (size_t cut = 253; cut <= 256; cut++) {
        std::string part = bytes.substr(0, cut);
        std::string back;
        ASSERT_TRUE(decode(encode(part), &back));
        EXPECT_EQ(back, part);
    }
}

TEST(Base64, StrictDecodingRefusesOtherTexts) {
    const char *cases[] = {
        "Zg=",       // not a multiple of 4
        "Zg==Zm8=",  // padding before the last group
        "Z===",      // three padding characters
        "Zh==",      // bits left over by the padding are not zero
        "Zm9=",      // the same with one padding character
        "Zm9v!A==",  // a character outside the alphabet
        "Zm9v\nYg==",  // line breaks are not allowed either
        "Zm=v",      // padding inside a group
        "=Zm9",      // padding first
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        std::string bytes;
        EXPECT_FALSE(decode(text, &bytes));
    }
}

}  // namespace
