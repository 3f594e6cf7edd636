#ifndef VARELON_CHUNKCHECK_H
#define VARELON_CHUNKCHECK_H

#include "LogThrottle.h"
#include "WireCodec.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>

// The checks every video datagram passes before its chunk is filed: long enough for a
// header, the magic, the chunk index, the length. Each failure is logged; the lines a
// flood of bad datagrams would write are bounded per second.
class ChunkCheck {
public:
    ChunkCheck();

    // Whether the datagram is a valid chunk; its header is copied into `header`. Inline:
    // it runs for every datagram, and nearly all pass.
    bool passes(const uint8_t *data, size_t len, PacketHeader &header)
    {
        if (len < PacketHeader::size())
            return reject_short(len);
        header = read_chunk_header(data);
        if (!isValidPacket(header))
            return reject_magic(header);
        if (header.chunk_index >= header.total_chunks)
            return reject_index(header);
        if (len != PacketHeader::size() + size_t(header.data_len))
            return reject_length(header, len);
        return true;
    }

    // Ends the logging period (the receiver's one-second tick): one line per kind says
    // how many lines were left out.
    void end_period();

private:
    // Each logs why the datagram failed, within its budget, and returns false.
    bool reject_short(size_t len);
    bool reject_magic(const PacketHeader &header);
    bool reject_index(const PacketHeader &header);
    bool reject_length(const PacketHeader &header, size_t len);

    LogThrottle short_log_;
    LogThrottle magic_log_;
    LogThrottle index_log_;
    LogThrottle length_log_;
};

#endif // VARELON_CHUNKCHECK_H
