// Bringing the board's devices up and down in their fixed order. Main thread only.
#include "hw/hardware.h"

#include <cerrno>
#include <ctime>

#include "hw/gpio.h"
#include "hw/spi.h"

void hardware_init() {
    gpio_init();
    spi_init();
}

void hardware_cleanup() {
    spi_cleanup();
    gpio_cleanup();
}

void sleep_ms(int32_t ms) {
    int32_t us = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000u);
    if (us <= 0) return;
    timespec left{us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}
