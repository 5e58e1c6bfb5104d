// The two MCP3008-type converters behind spidev: converter 0 on "/dev/spidev0.0" carries
// ADC channels 0-7, converter 1 on "/dev/spidev0.1" channels 8-15.
//
// Thread use: only the main thread. spi_init/spi_cleanup run at start-up and shutdown;
// adc_read_channel runs in the acquisition cycle under adc_lock. No lock of its own.
#pragma once
#include <cstdint>

// Device descriptors, -1 while a device is not open.
extern int32_t spi_fds[2];

// Opens and configures device index (mode 0, 8 bits per word, 1 MHz). 0 on success,
// -1 on any failure (the device is then closed), with the failure printed.
[[nodiscard]] int spi_device_init(unsigned index);

// One full-duplex transfer of length bytes on device index. 0 on success, -1 on failure
// (printed).
[[nodiscard]] int spi_transfer(unsigned index, const uint8_t *tx, uint8_t *rx, uint8_t length);

// The 10-bit reading 0-1023 of ADC channel 0-15, or -1 on failure. Channels outside 0-15
// give -1 without any transfer or message.
[[nodiscard]] int adc_read_channel(int32_t channel);

// Opens both devices, index 0 first, printing a warning for each that fails.
void spi_init();

// Closes both devices.
void spi_cleanup();
