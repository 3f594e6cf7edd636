// Feeds the video intake a sequence of datagrams cut from the fuzz input, with the
// timeout sweep run between them on a clock that the input moves forward, so that
// reassembly, completion, decoding and the sweep all run.
//
// Input: a series of records. A record starts with one control byte:
//   bit 7 set   -> advance the clock by (control & 0x7f) * 100 ms and run the sweep;
//   otherwise   -> a datagram follows from one of four senders, chosen by the two low
//                  bits of the control byte: two bytes of length (little-endian), then
//                  that many bytes (fewer if the input ends first).

#include "ChunkCheck.h"
#include "FrameDecoder.h"
#include "FrameTable.h"
#include "fuzzsupport.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::init_app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t now = 1'000'000;
    ChunkCheck check;
    FrameTable table([](FrameBuffer &frame) { decode_frame(frame); });

    size_t pos = 0;
    while (pos < size) {
        const uint8_t control = data[pos++];
        if (control & 0x80) {
            now += uint64_t(control & 0x7f) * 100;
            table.sweep(now);
            check.end_period();
            continue;
        }
        if (size - pos < 2)
            break;
        const size_t len = std::min<size_t>(size_t(data[pos]) | size_t(data[pos + 1]) << 8, size - pos - 2);
        pos += 2;
        // A copy of exactly the datagram's bytes, so that any read past its end is caught.
        std::vector<uint8_t> datagram(data + pos, data + pos + len);
        // Two addresses, two ports each: frames of different senders must never mix.
        const SenderId sender = make_sender_id(0x7f000001 + (control & 1), uint16_t(40000 + (control >> 1 & 1)));
        PacketHeader header;
        if (check.passes(datagram.data(), datagram.size(), header))
            table.add(sender, header, datagram.data() + PacketHeader::size(), now);
        pos += len;
    }
    return 0;
}
