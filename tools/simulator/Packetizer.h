#ifndef VARELON_SIM_PACKETIZER_H
#define VARELON_SIM_PACKETIZER_H

#include "GeoTrack.h"

#include <QByteArray>
#include <vector>

// The header fields every chunk of one frame repeats.
struct ChunkStamp {
    quint32 frame_id = 0;
    double timestamp = 0.0; // seconds since the epoch
    GeoPoint position;
};

// Cuts a frame's payload into datagrams of the 50-byte chunk header and at most chunk_size
// payload bytes each, in index order. An empty payload still travels as one empty chunk.
// Empty when the frame would need more chunks than the 16-bit chunk count can hold.
std::vector<QByteArray> packetize(const QByteArray &payload, const ChunkStamp &stamp,
                                  int chunk_size);

#endif // VARELON_SIM_PACKETIZER_H
