// Base64 (RFC 4648, section 4: the standard alphabet "A-Z a-z 0-9 + /", "=" padding, no
// line breaks), the packing of binary arrays inside JSON texts.
//
// Pure functions over the caller's buffers: no state, no allocation, any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Characters that n bytes encode to: 4 for every started group of 3.
[[nodiscard]] constexpr size_t base64_encoded_length(size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of the n bytes at in to out, which holds at least
// base64_encoded_length(n) characters; no NUL is written.
void base64_encode(const uint8_t *in, size_t n, char *out);

// Most bytes a text of `length` characters can decode to.
[[nodiscard]] constexpr size_t base64_decoded_max(size_t length) { return length / 4 * 3; }

// Decodes the `length` characters at text into out (room for base64_decoded_max(length)
// bytes) and sets *n to the bytes written. Strict: the length is a multiple of 4, every
// character is of the alphabet, "=" stands only in the last one or two places of the last
// group, and the bits that padding leaves over are zero. false for any other text (out and
// *n are then unspecified).
[[nodiscard]] bool base64_decode(const char *text, size_t length, uint8_t *out, size_t *n);
