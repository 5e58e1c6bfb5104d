// Drawing the agent's boot identity (see boot_identity.h). Any thread; no state.
#include "util/boot_identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

// splitmix64: spreads the bits of a seed over the whole word.
static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// 16 random bytes: the kernel's, else a mix of both clocks and the process id.
static void random_bytes(uint8_t (&bytes)[16]) {
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes)) return;
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t seed = static_cast<uint64_t>(wall.tv_sec) * 1000000000ULL + static_cast<uint64_t>(wall.tv_nsec);
    uint64_t halves[2] = {mix(seed ^ static_cast<uint64_t>(getpid())),
                          mix(seed + static_cast<uint64_t>(mono.tv_sec) * 1000000000ULL +
                              static_cast<uint64_t>(mono.tv_nsec))};
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (i % 8)));
}

void boot_identity_new(char *out) {
    uint8_t b[16];
    random_bytes(b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4: random
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    snprintf(out, kBootIdentityLength + 1,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5],
             b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
