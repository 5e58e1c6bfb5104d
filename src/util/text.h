// Bounded text copies into fixed-size, always NUL-terminated fields.
#pragma once
#include <cstddef>

// Copies at most size - 1 characters of src into dst and terminates it. A missing src
// gives the empty text. dst must hold size bytes; size 0 writes nothing.
void text_copy(char *dst, size_t size, const char *src);

// Same as text_copy for a source that is not NUL-terminated: copies at most
// min(length, size - 1) bytes (stopping early at a NUL byte in the source).
void text_copy_n(char *dst, size_t size, const char *src, size_t length);

// Copies src into dst of N bytes.
template <size_t N> inline void text_copy(char (&dst)[N], const char *src) { text_copy(dst, N, src); }
