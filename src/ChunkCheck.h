#ifndef VARELON_CHUNKCHECK_H
#define VARELON_CHUNKCHECK_H

#include "LogThrottle.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>

// The checks every video datagram passes before its chunk is filed: long enough for a
// header, the magic, the chunk index, the length. Each failure is logged; the lines a
// flood of bad datagrams would write are bounded per second.
class ChunkCheck {
public:
    ChunkCheck();

    // Whether the datagram is a valid chunk; its header is copied into `header`.
    bool passes(const uint8_t *data, size_t len, PacketHeader &header);

    // Ends the logging period (the receiver's one-second tick): one line per kind says
    // how many lines were left out.
    void end_period();

private:
    LogThrottle short_log_;
    LogThrottle magic_log_;
    LogThrottle index_log_;
    LogThrottle length_log_;
};

#endif // VARELON_CHUNKCHECK_H
