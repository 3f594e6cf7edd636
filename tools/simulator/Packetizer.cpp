/*
 * Copies a frame's stamp into the wire codec's chunk fields and lets encode_frame cut the payload
 * into datagrams.
 */
#include "Packetizer.h"

#include "WireCodec.h"

std::vector<QByteArray> packetize(const QByteArray &payload, const ChunkStamp &stamp,
                                  int chunk_size)
{
    ChunkFields fields;
    fields.frame_id = stamp.frame_id;
    fields.timestamp = stamp.timestamp;
    fields.lat = stamp.position.lat;
    fields.lon = stamp.position.lon;
    fields.alt = stamp.position.alt;
    return encode_frame(fields, payload, chunk_size);
}
