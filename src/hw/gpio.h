// The board's four digital outputs and four digital inputs: lines of "/dev/gpiochip0"
// requested once as GPIO v1 line handles, then set or read through them.
//
// Thread use: gpio_init/gpio_cleanup on the main thread at start-up and shutdown; every
// gpio_read and gpio_write happens while the caller holds io_lock, which serialises all
// line access. No lock of its own.
#pragma once
#include <cstdint>

struct GpioLine {
    int32_t fd;        // line handle descriptor, -1 until requested
    int32_t line;      // line offset on the chip
    uint8_t is_output; // 1 output, 0 input
};

// Entries 0-3 are digital outputs 0-3, entries 4-7 digital inputs 0-3.
extern GpioLine gpio_lines[8];

// The open chip, -1 while not open.
extern int32_t gpio_chip_fd;

// Opens the chip and requests every line; failures are printed and start-up goes on.
void gpio_init();

// Releases the line handles, then the chip. Silent.
void gpio_cleanup();

// Sets line-table entry index (0-7) to the physical level value (0 low, 1 high).
void gpio_write(uint8_t index, uint8_t value);

// What gpio_read answers when the line cannot be read (its two lines printed).
constexpr int kGpioReadFailed = -1;

// The physical level of line-table entry index (0-7): 1 high, 0 low, kGpioReadFailed when
// the line cannot be read. A caller decides what a failed read means; it is never "low".
[[nodiscard]] int gpio_read(uint8_t index);
