// GPIO line access through the character device's version 1 line-handle interface.
//
// Thread use: main thread for init and cleanup; reads and writes from any thread that
// holds io_lock (acquisition cycle, output commands, cleanup).
#include "hw/gpio.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/settings.h"

// Request flags: outputs plain, inputs with a pull-down so an open input reads 0.
static constexpr uint32_t kOutputFlags = GPIOHANDLE_REQUEST_OUTPUT;
static constexpr uint32_t kInputFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;

GpioLine gpio_lines[8] = {
    {-1, 24, 1},  // digital output 0
    {-1, 16, 1},  // digital output 1
    {-1, 20, 1},  // digital output 2
    {-1, 21, 1},  // digital output 3
    {-1, 27, 0},  // digital input 0
    {-1, 17, 0},  // digital input 1
    {-1, 4, 0},   // digital input 2
    {-1, 5, 0},   // digital input 3
};

int32_t gpio_chip_fd = -1;

// Requests a handle for every line in table order; stops (closing the chip) at the first
// failed request.
static void gpio_configure_lines() {
    for (GpioLine &line : gpio_lines) {
        log_line(LOG_INFO, "Configuring GPIO %d", line.line);
        gpiohandle_request request;
        memset(&request, 0, sizeof request);
        request.lineoffsets[0] = static_cast<uint32_t>(line.line);
        request.flags = line.is_output ? kOutputFlags : kInputFlags;
        request.lines = 1;
        if (ioctl(gpio_chip_fd, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) {
            log_line(LOG_INFO, "Failed to configure GPIO: %s", strerror(errno));
            close(gpio_chip_fd);
            gpio_chip_fd = -1;
            return;
        }
        line.fd = request.fd;
    }
    log_line(LOG_INFO, "GPIO event setup successful");
}

void gpio_init() {
    gpio_chip_fd = open(kGpioChipPath, O_RDWR);
    if (gpio_chip_fd < 0) {
        log_line(LOG_INFO, "Failed to open GPIO device: %s", strerror(errno));
        gpio_chip_fd = -1;
        return;
    }
    gpio_configure_lines();
}

void gpio_cleanup() {
    for (GpioLine &line : gpio_lines) {
        if (line.fd >= 0) {
            close(line.fd);
            line.fd = -1;
        }
    }
    if (gpio_chip_fd >= 0) {
        close(gpio_chip_fd);
        gpio_chip_fd = -1;
    }
}

void gpio_write(uint8_t index, uint8_t value) {
    gpiohandle_data data;
    memset(&data, 0, sizeof data);
    data.values[0] = value;
    if (ioctl(gpio_lines[index].fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
        log_line(LOG_INFO, "Failed to write GPIO value: %s", strerror(errno));
        log_line(LOG_INFO, "Failed to write GPIO %d", index);
    }
}

int gpio_read(uint8_t index) {
    gpiohandle_data data;
    memset(&data, 0, sizeof data);
    if (ioctl(gpio_lines[index].fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) {
        log_line(LOG_INFO, "Failed to read GPIO value: %s", strerror(errno));
        log_line(LOG_INFO, "Failed to read GPIO %d", index);
        return kGpioReadFailed;
    }
    return data.values[0] == 1 ? 1 : 0;
}
