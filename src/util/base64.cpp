// Base64 encoding and strict decoding (see base64.h). Used for the packed sample arrays
// of capture messages, on the capture thread and in the tools that read them.
#include "util/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, or -1 (padding "=" included).
constexpr int8_t sextet(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void base64_encode(const uint8_t *in, size_t n, char *out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t group = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        *out++ = kAlphabet[group >> 18 & 63];
        *out++ = kAlphabet[group >> 12 & 63];
        *out++ = kAlphabet[group >> 6 & 63];
        *out++ = kAlphabet[group & 63];
    }
    if (i == n) return;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    *out++ = kAlphabet[group >> 18 & 63];
    *out++ = kAlphabet[group >> 12 & 63];
    *out++ = i + 1 < n ? kAlphabet[group >> 6 & 63] : '=';
    *out++ = '=';
}

bool base64_decode(const char *text, size_t length, uint8_t *out, size_t *n) {
    if (length % 4 != 0) return false;
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        const bool last = i + 4 == length;
        int8_t s[4];
        for (int k = 0; k < 4; k++) s[k] = sextet(text[i + k]);
        if (s[0] < 0 || s[1] < 0) return false;
        // Padding: "xx==" or "xxx=" in the last group only.
        int pad = 0;
        if (s[3] < 0) {
            if (!last || text[i + 3] != '=') return false;
            pad = 1;
            if (s[2] < 0) {
                if (text[i + 2] != '=') return false;
                pad = 2;
            }
        } else if (s[2] < 0) {
            return false;
        }
        uint32_t group = static_cast<uint32_t>(s[0]) << 18 | static_cast<uint32_t>(s[1]) << 12;
        if (pad < 2) group |= static_cast<uint32_t>(s[2]) << 6;
        if (pad < 1) group |= static_cast<uint32_t>(s[3]);
        // The bits below the last whole byte must be zero, so each text has one meaning.
        if ((pad == 2 && (group & 0xFFFF)) || (pad == 1 && (group & 0xFF))) return false;
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (pad < 2) out[written++] = static_cast<uint8_t>(group >> 8);
        if (pad < 1) out[written++] = static_cast<uint8_t>(group);
    }
    *n = written;
    return true;
}
