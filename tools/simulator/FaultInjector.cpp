#include "FaultInjector.h"

#include "WireCodec.h"

#include <algorithm>
#include <utility>

FaultCounts &FaultCounts::operator+=(const FaultCounts &other)
{
    lost += other.lost;
    duplicated += other.duplicated;
    reordered += other.reordered;
    bad_magic += other.bad_magic;
    bad_length += other.bad_length;
    wrong_total += other.wrong_total;
    return *this;
}

FaultInjector::FaultInjector(const FaultRates &rates, quint32 seed) : rates_(rates), rng_(seed) {}

bool FaultInjector::roll(double probability)
{
    // A fault that is switched off draws no number: a clean run costs nothing, and the
    // damage of a run depends only on the seed and the faults switched on.
    return probability > 0.0 && rng_.generateDouble() < probability;
}

bool FaultInjector::damage(QByteArray &datagram, FaultCounts &counts)
{
    if (roll(rates_.loss)) {
        ++counts.lost;
        return true;
    }
    PacketHeader header = read_chunk_header(reinterpret_cast<const uint8_t *>(datagram.constData()));
    if (roll(rates_.bad_magic)) {
        // The magic written big-endian: the classic byte-order mistake of a sender.
        header.magic = uint16_t(VARELON_MAGIC << 8 | VARELON_MAGIC >> 8);
        ++counts.bad_magic;
    }
    if (roll(rates_.bad_length)) {
        header.data_len = uint16_t(header.data_len + 1);
        ++counts.bad_length;
    }
    if (roll(rates_.wrong_total)) {
        header.total_chunks = uint16_t(header.total_chunks + 1);
        ++counts.wrong_total;
    }
    write_chunk_header(header, reinterpret_cast<uint8_t *>(datagram.data()));
    return false;
}

FaultCounts FaultInjector::apply(std::vector<QByteArray> &datagrams)
{
    FaultCounts counts;
    std::vector<QByteArray> out;
    out.reserve(datagrams.size());
    for (QByteArray &datagram : datagrams) {
        if (damage(datagram, counts))
            continue;
        out.push_back(datagram);
        if (roll(rates_.duplicate)) {
            out.push_back(datagram);
            ++counts.duplicated;
        }
    }
    if (out.size() > 1 && roll(rates_.reorder)) {
        std::shuffle(out.begin(), out.end(), rng_);
        ++counts.reordered;
    }
    datagrams = std::move(out);
    return counts;
}
