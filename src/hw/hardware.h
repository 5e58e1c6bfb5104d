// The agent's hardware start-up and shutdown, and the millisecond sleep.
#pragma once
#include <cstdint>

// gpio_init, then spi_init. Failures are printed; start-up goes on.
void hardware_init();

// spi_cleanup, then gpio_cleanup.
void hardware_cleanup();

// Suspends the calling thread for ms * 1000 microseconds (the product formed in 32 bits).
void sleep_ms(int32_t ms);
