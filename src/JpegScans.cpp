#include "JpegScans.h"

#include <cstring>

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t SOI = 0xD8;
constexpr uint8_t EOI = 0xD9;
constexpr uint8_t SOS = 0xDA;

// Markers that stand alone, without a length: TEM and the restart markers. A 0x00
// after 0xFF is a stuffed data byte inside entropy-coded data.
bool stands_alone(uint8_t code)
{
    return code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

} // namespace

size_t count_jpeg_scans(const uint8_t *data, size_t size, size_t stop_after)
{
    if (size < 2 || data[0] != MARKER || data[1] != SOI)
        return 0;
    size_t scans = 0;
    size_t pos = 2;
    while (pos + 1 < size && scans <= stop_after) {
        // Entropy-coded data and fill bytes are skipped up to the next 0xFF.
        const void *next = std::memchr(data + pos, MARKER, size - pos - 1);
        if (next == nullptr)
            break;
        pos = size_t(static_cast<const uint8_t *>(next) - data);
        const uint8_t code = data[pos + 1];
        if (code == MARKER || stands_alone(code)) {
            pos += code == MARKER ? 1 : 2;
            continue;
        }
        if (code == EOI || pos + 3 >= size)
            break;
        if (code == SOS)
            ++scans;
        pos += 2 + ((size_t(data[pos + 2]) << 8) | data[pos + 3]);
    }
    return scans;
}
