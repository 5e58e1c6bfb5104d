// The identity of one run of the agent: a random UUID drawn when the agent starts, so
// that numbers counted from 1 in each run (the uplink copies' sequence numbers) stay
// apart from those of every earlier run and of every other board.
#pragma once
#include <cstddef>

// Characters of a boot identity: a UUID in its usual form, 8-4-4-4-12 lower-case hex digits.
inline constexpr size_t kBootIdentityLength = 36;

// Writes a new random version-4 UUID ("f81d4fae-7dec-41d0-a765-00a0c91e6bf6") into out,
// which holds kBootIdentityLength + 1 bytes. The kernel's random numbers are taken
// without waiting for its pool (early in a board's boot it may not be ready: the identity
// needs to be unique, not secret); should they fail, the clocks and the process id are
// mixed instead. This function can't fail.
void boot_identity_new(char *out);
