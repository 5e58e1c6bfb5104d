// Bringing the board's devices up and down in their fixed order. Main thread only.
#include "hw/hardware.h"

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
