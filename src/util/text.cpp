// Bounded text copy helpers shared by every module that fills fixed-size text fields.
#include "util/text.h"

#include <cstring>

void text_copy(char *dst, size_t size, const char *src) {
    if (size == 0) return;
    text_copy_n(dst, size, src, src ? strlen(src) : 0);
}

void text_copy_n(char *dst, size_t size, const char *src, size_t length) {
    if (size == 0) return;
    size_t n = 0;
    if (src) {
        while (n < length && n < size - 1 && src[n] != '\0') n++;
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}
