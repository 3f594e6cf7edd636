#include "ChunkCheck.h"

#include <QDebug>
#include <QString>

namespace {

// Lines per second for each kind of warning a flood could write for every datagram.
constexpr uint32_t WARNING_LINES_PER_SECOND = 20;

} // namespace

ChunkCheck::ChunkCheck()
    : short_log_(WARNING_LINES_PER_SECOND)
    , magic_log_(WARNING_LINES_PER_SECOND)
    , index_log_(WARNING_LINES_PER_SECOND)
    , length_log_(WARNING_LINES_PER_SECOND)
{
}

// Short datagrams and bad magics are logged every hundredth time, counted over the
// whole process (the counters wrap).
bool ChunkCheck::reject_short(size_t len)
{
    static uint32_t error_count = 0;
    if (++error_count % 100 == 0 && short_log_.admit())
        qWarning() << "收到过小的数据包:" << len << "字节，需要至少" << PacketHeader::size() << "字节";
    return false;
}

bool ChunkCheck::reject_magic(const PacketHeader &header)
{
    static uint32_t error_count = 0;
    if (++error_count % 100 == 0 && magic_log_.admit())
        qWarning() << "收到无效魔数的数据包，魔数:" << QString::number(header.magic, 16) << "期望: 0xAA55";
    return false;
}

bool ChunkCheck::reject_index(const PacketHeader &header)
{
    if (index_log_.admit())
        qWarning() << "帧" << header.frame_id << "分片索引无效:" << header.chunk_index << ">=" << header.total_chunks;
    return false;
}

bool ChunkCheck::reject_length(const PacketHeader &header, size_t len)
{
    if (length_log_.admit())
        qWarning() << "帧" << header.frame_id << "分片" << header.chunk_index << "包大小不匹配: 期望"
                   << PacketHeader::size() + size_t(header.data_len) << "实际" << len;
    return false;
}

void ChunkCheck::end_period()
{
    short_log_.end_period(QtWarningMsg, "收到过小的数据包");
    magic_log_.end_period(QtWarningMsg, "收到无效魔数的数据包");
    index_log_.end_period(QtWarningMsg, "分片索引无效");
    length_log_.end_period(QtWarningMsg, "包大小不匹配");
}
