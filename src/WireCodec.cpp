/*
 * Packs and unpacks both channels' packets by writing each field at its offsetof position in the
 * protocol.h structs. Video chunks go encode_frame, then encode_chunk, then chunk_header, then the
 * little-endian write_chunk_header. Device records use the big-endian put_be and get_be helpers.
 */
#include "WireCodec.h"

#include <QtEndian>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

// Every field is read and written at its offset in the packed wire structs, so protocol.h
// stays the only description of the layouts.

namespace {

template <typename T>
void put_be(char *out, size_t offset, T value)
{
    qToBigEndian(value, out + offset);
}

template <typename T>
T get_be(const char *in, size_t offset)
{
    return qFromBigEndian<T>(in + offset);
}

void put_text(char *out, size_t offset, int width, const QByteArray &text)
{
    // Copies at most width bytes and adds no terminator; the zeros after a shorter text come from
    // the zero-filled buffer of encode_device_record.
    std::memcpy(out + offset, text.constData(), size_t(std::min(width, int(text.size()))));
}

QByteArray get_text(const char *in, size_t offset, size_t width)
{
    // strnlen stops at the field's end, so an unterminated text never reads into the next field.
    return QByteArray(in + offset, qsizetype(strnlen(in + offset, width)));
}

} // namespace

PacketHeader chunk_header(const ChunkFields &fields, uint16_t data_len)
{
    // Value-initialised so that crc16 and reserve, which ChunkFields does not carry, go out as
    // zero.
    PacketHeader header{};
    header.magic = VARELON_MAGIC;
    header.frame_id = fields.frame_id;
    header.total_chunks = fields.total_chunks;
    header.chunk_index = fields.chunk_index;
    header.data_len = data_len;
    header.timestamp = fields.timestamp;
    header.lat = fields.lat;
    header.lon = fields.lon;
    header.alt = fields.alt;
    return header;
}

QByteArray encode_chunk(const ChunkFields &fields, const QByteArray &payload)
{
    QByteArray datagram(PacketHeader::size(), Qt::Uninitialized);
    // The length written in the header is the payload's own size, and the payload follows the 50
    // header bytes.
    write_chunk_header(chunk_header(fields, uint16_t(payload.size())), reinterpret_cast<uint8_t *>(datagram.data()));
    return datagram + payload;
}

std::vector<QByteArray> encode_frame(ChunkFields fields, const QByteArray &payload, int chunk_size)
{
    // Ceiling division. A 2500-byte payload with chunk_size 1000 gives (2500 + 999) / 1000 = 3
    // chunks of 1000, 1000 and 500 bytes.
    const qsizetype count = payload.isEmpty() ? 1 : (payload.size() + chunk_size - 1) / chunk_size;
    // The chunk count and indices are 16-bit, so a frame needing more than 65535 chunks yields no
    // datagrams at all.
    if (count > std::numeric_limits<uint16_t>::max())
        return {};
    fields.total_chunks = uint16_t(count);
    std::vector<QByteArray> datagrams;
    datagrams.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        fields.chunk_index = uint16_t(i);
        // mid clamps at the payload's end, so the last chunk carries only the remainder.
        datagrams.push_back(encode_chunk(fields, payload.mid(i * chunk_size, chunk_size)));
    }
    return datagrams;
}

uint32_t fourcc_code(const QByteArray &characters)
{
    uint32_t code = 0;
    // The first character goes in the lowest byte. For "YUYV" this gives 0x59 | 0x55<<8 | 0x59<<16
    // | 0x56<<24 = 0x56595559. Characters past the fourth are ignored, and a shorter input leaves
    // the high bytes zero.
    for (int i = 0; i < std::min(4, int(characters.size())); ++i)
        code |= uint32_t(uint8_t(characters[i])) << (8 * i);
    return code;
}

QByteArray encode_device_record(const DeviceRecord &record)
{
    // Zero-filled so that any text byte not written acts as a terminator.
    QByteArray bytes(sizeof(DeviceInfoPacket), '\0');
    char *out = bytes.data();
    put_be(out, offsetof(DeviceInfoPacket, magic), DEVICE_INFO_MAGIC);
    put_be(out, offsetof(DeviceInfoPacket, sequence), record.sequence);
    put_be(out, offsetof(DeviceInfoPacket, width), record.width);
    put_be(out, offsetof(DeviceInfoPacket, height), record.height);
    put_be(out, offsetof(DeviceInfoPacket, framerate), record.framerate);
    put_be(out, offsetof(DeviceInfoPacket, pixel_format), record.pixel_format);
    put_text(out, offsetof(DeviceInfoPacket, device_path), DEVICE_PATH_SIZE, record.device_path);
    put_text(out, offsetof(DeviceInfoPacket, device_name), DEVICE_NAME_SIZE, record.device_name);
    put_be(out, offsetof(DeviceInfoPacket, current_fps), record.current_fps);
    put_be(out, offsetof(DeviceInfoPacket, total_frames), record.total_frames);
    put_be(out, offsetof(DeviceInfoPacket, timestamp), record.timestamp_ms);
    put_be(out, offsetof(DeviceInfoPacket, crc16), record.crc16);
    return bytes;
}

bool decode_device_record(const QByteArray &datagram, DeviceRecord &out)
{
    const char *in = datagram.constData();
    // The size is checked before the magic is read, so every later read stays inside the datagram.
    if (datagram.size() < qsizetype(sizeof(DeviceInfoPacket))
        || get_be<uint16_t>(in, offsetof(DeviceInfoPacket, magic)) != DEVICE_INFO_MAGIC)
        return false;
    out.sequence = get_be<uint32_t>(in, offsetof(DeviceInfoPacket, sequence));
    out.width = get_be<uint16_t>(in, offsetof(DeviceInfoPacket, width));
    out.height = get_be<uint16_t>(in, offsetof(DeviceInfoPacket, height));
    out.framerate = get_be<float>(in, offsetof(DeviceInfoPacket, framerate));
    out.pixel_format = get_be<uint32_t>(in, offsetof(DeviceInfoPacket, pixel_format));
    out.device_path = get_text(in, offsetof(DeviceInfoPacket, device_path), DEVICE_PATH_SIZE);
    out.device_name = get_text(in, offsetof(DeviceInfoPacket, device_name), DEVICE_NAME_SIZE);
    out.current_fps = get_be<float>(in, offsetof(DeviceInfoPacket, current_fps));
    out.total_frames = get_be<uint32_t>(in, offsetof(DeviceInfoPacket, total_frames));
    out.timestamp_ms = get_be<uint64_t>(in, offsetof(DeviceInfoPacket, timestamp));
    out.crc16 = get_be<uint16_t>(in, offsetof(DeviceInfoPacket, crc16));
    return true;
}

QByteArray device_info_request()
{
    // The buffer is sized by the constant's own type and written big-endian.
    QByteArray request(sizeof DEVICE_INFO_REQUEST, Qt::Uninitialized);
    qToBigEndian(DEVICE_INFO_REQUEST, request.data());
    return request;
}
