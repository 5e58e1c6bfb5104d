// SPI converter access: opening and configuring the two spidev devices, full-duplex
// transfers, and the MCP3008 single-ended read of one channel.
//
// Thread use: main thread only (start-up, shutdown, and the acquisition cycle under
// adc_lock).
#include "hw/spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/settings.h"

// Talks to two SPI converters through descriptors kept in one shared array, which start-up fills,
// transfers use and clean-up resets to -1. A channel read chooses the device, builds a three-byte
// command, passes it to the general transfer routine and decodes the reply. Start-up has to run
// first, because a transfer on an entry still at -1 is refused.
int32_t spi_fds[2] = {-1, -1};

int spi_device_init(unsigned index) {
    if (index > 1) {
        log_line(LOG_INFO, "Invalid SPI device %d", static_cast<int>(index));
        return -1;
    }
    const char *path = kSpiDevicePaths[index];
    log_line(LOG_INFO, "Configuring SPI device %s", path);

    spi_fds[index] = open(path, O_RDWR);
    if (spi_fds[index] < 0) {
        log_line(LOG_INFO, "Failed to open SPI device %s: %s", path, strerror(errno));
        spi_fds[index] = -1;
        return -1;
    }

    uint8_t mode = SPI_MODE_0;
    uint8_t bits = 8;
    uint32_t speed = kSpiSpeedHz;
    const char *failure = nullptr;
    // The chain stops at the first refused setting, so errno still belongs to the call that
    // failure describes.
    if (ioctl(spi_fds[index], SPI_IOC_WR_MODE, &mode) < 0)
        failure = "Failed to set SPI mode for %s: %s";
    else if (ioctl(spi_fds[index], SPI_IOC_WR_BITS_PER_WORD, &bits) < 0)
        failure = "Failed to set SPI bits per word for %s: %s";
    else if (ioctl(spi_fds[index], SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
        failure = "Failed to set SPI speed for %s: %s";
    if (failure) {
        // Each failure text is used as the format, so it must keep two %s, path then error.
        // Logging precedes close, which could overwrite errno.
        log_line(LOG_INFO, failure, path, strerror(errno));
        close(spi_fds[index]);
        spi_fds[index] = -1;
        return -1;
    }

    log_line(LOG_INFO, "SPI device %s initialized successfully", path);
    return 0;
}

int spi_transfer(unsigned index, const uint8_t *tx, uint8_t *rx, uint8_t length) {
    if (index > 1) {
        log_line(LOG_INFO, "Invalid SPI device %d", static_cast<int>(index));
        return -1;
    }
    if (spi_fds[index] < 0) {
        log_line(LOG_INFO, "SPI device %d not initialized", static_cast<int>(index));
        return -1;
    }
    spi_ioc_transfer transfer;
    // Zeroing also clears the transfer fields that are not assigned below.
    memset(&transfer, 0, sizeof transfer);
    transfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    transfer.len = length;
    transfer.speed_hz = kSpiSpeedHz;
    transfer.delay_usecs = 0;
    transfer.bits_per_word = 8;
    transfer.cs_change = 0;
    if (ioctl(spi_fds[index], SPI_IOC_MESSAGE(1), &transfer) < 0) {
        log_line(LOG_INFO, "SPI transfer failed on device %d: %s", static_cast<int>(index), strerror(errno));
        return -1;
    }
    return 0;
}

int adc_read_channel(int32_t channel) {
    // The cast turns a negative channel into a huge value, so one comparison rejects both ends of
    // the range.
    if (static_cast<uint32_t>(channel) > 15) return -1;
    unsigned device = channel < 8 ? 0 : 1;
    unsigned chip_channel = static_cast<unsigned>(channel) % 8;
    // Channel 10 gives device 1 and chip channel 2, so the second byte is 0x80 + 32 = 0xA0.
    uint8_t tx[3] = {0x01, static_cast<uint8_t>(0x80 + chip_channel * 16), 0x00};
    uint8_t rx[3] = {0, 0, 0};
    if (spi_transfer(device, tx, rx, 3) < 0) return -1;
    // The mask drops the upper six bits of the middle byte: 0xFE and 0x10 give (2 << 8) | 16 =
    // 528.
    return ((rx[1] & 0x03) << 8) | rx[2];
}

void spi_init() {
    log_line(LOG_INFO, "Initializing SPI devices");
    for (unsigned index = 0; index < 2; index++)
        if (spi_device_init(index) < 0) log_line(LOG_INFO, "Warning: Failed to initialize SPI device %d", static_cast<int>(index));
}

void spi_cleanup() {
    log_line(LOG_INFO, "Cleaning up SPI devices");
    for (int32_t &fd : spi_fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}
