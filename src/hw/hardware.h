// The agent's hardware start-up and shutdown.
#pragma once

// gpio_init, then spi_init. Failures are printed; start-up goes on.
void hardware_init();

// spi_cleanup, then gpio_cleanup.
void hardware_cleanup();
