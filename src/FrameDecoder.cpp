#include "FrameDecoder.h"
#include "JpegScans.h"
#include "LogText.h"
#include "PlainJpeg.h"
#include "YuyvRows.h"

#include <QByteArray>
#include <QDebug>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// A frame handed over complete has every chunk; one built by other means may not, and is
// then given up with the reason in the log.
bool has_every_chunk(const FrameBuffer &frame)
{
    const uint32_t id = frame.frame_id;
    if (frame.chunk_count() != frame.total_chunks) {
        qWarning() << "帧" << id << "分片数量不匹配:" << frame.chunk_count() << "!=" << frame.total_chunks
                   << "，跳过处理";
        return false;
    }
    if (frame.total_chunks == 0 || frame.is_complete())
        return true;
    QString missing_chunks;
    for (uint16_t i = 0; i < frame.total_chunks; ++i) {
        if (!frame.has_chunk(i))
            missing_chunks += QString::number(i) + QLatin1Char(' ');
    }
    qWarning() << "帧" << id << "缺少分片:" << missing_chunks << "，跳过处理";
    return false;
}

// The resolution of a raw frame of `size` bytes: one of the known sizes, or else a guess
// from the side of a square image with that many two-byte pixels.
YuyvSize yuyv_size_for(uint32_t id, size_t size)
{
    for (const YuyvSize &candidate : YUYV_SIZES) {
        if (candidate.bytes == size)
            return candidate;
    }
    const int estimated_size = int(std::sqrt(double(size / 2)));
    const YuyvSize &guess = estimated_size >= 1000 ? YUYV_SIZES[2] : estimated_size >= 700 ? YUYV_SIZES[1] : YUYV_SIZES[0];
    qDebug() << "帧" << id << "无法确定分辨率，使用估算值:" << guess.width << "x" << guess.height;
    return guess;
}

// A payload that starts like a JPEG file is decoded as one; anything else as YUYV
// pixels first, then by Qt's reader, which recognises any format it reads.
QImage decode_payload(uint32_t id, const std::vector<uint8_t> &payload, YuyvRows *early_rows)
{
    const size_t size = payload.size();
    if (size >= 2 && payload[0] == 0xFF && payload[1] == 0xD8)
        return decode_jpeg(payload);
    const YuyvSize resolution = yuyv_size_for(id, size);
    DEBUG_LINE << u"帧" << id << u"检测到YUYV格式，数据大小:" << size << u"分辨率:" << resolution.width << u"x"
             << resolution.height;
    QImage image = early_rows != nullptr ? early_rows->finish(payload, resolution.width, resolution.height) : QImage();
    if (image.isNull())
        image = decode_yuyv(payload, resolution.width, resolution.height);
    if (image.isNull()) {
        qDebug() << "帧" << id << "YUYV转换失败，尝试作为JPEG解码";
        image = decode_jpeg(payload);
    }
    return image;
}

} // namespace

DecodedFrame decode_frame(const FrameBuffer &frame, YuyvRows *early_rows)
{
    const uint32_t id = frame.frame_id;
    DEBUG_LINE << u"帧" << id << u"开始合并，总分片数:" << frame.total_chunks << u"已接收分片数:" << frame.chunk_count();
    if (!has_every_chunk(frame))
        return {QImage(), true};
    for (uint16_t i = 0; i < std::min<uint16_t>(frame.total_chunks, 5); ++i)
        DEBUG_LINE << u"帧" << id << u"分片" << i << u"大小:" << frame.chunk_size(i);

    // A frame filed in place is decoded where it lies; only one filed chunk by chunk is
    // joined into `joined` first.
    std::vector<uint8_t> joined;
    const std::vector<uint8_t> &payload = frame.merged(joined);
    if (payload.empty()) {
        qWarning() << "帧" << id << "合并后数据为空";
        return {QImage(), false};
    }
    const size_t size = payload.size();
    DEBUG_LINE << u"帧" << id << u"合并后数据大小:" << size;
    DEBUG_LINE << u"前16字节(hex):" << spaced_hex(payload.data(), size, 16);

    const bool early = early_rows != nullptr && early_rows->is_of(frame.sender, id);
    const QImage image = decode_payload(id, payload, early ? early_rows : nullptr);
    if (image.isNull())
        qWarning() << "帧" << id << "所有解码方式都失败，数据大小:" << size << "前16字节:"
                   << compact_hex(payload.data(), size, 16);
    return {image, true};
}

QImage decode_jpeg(const std::vector<uint8_t> &data)
{
    if (data.empty()) {
        qWarning() << "JPEG解码：数据为空";
        return QImage();
    }
    const size_t scans = count_jpeg_scans(data.data(), data.size(), MAX_JPEG_SCANS);
    if (scans > MAX_JPEG_SCANS) {
        qWarning() << "JPEG解码：扫描段过多，拒绝解码，上限:" << MAX_JPEG_SCANS << "数据大小:" << data.size();
        return QImage();
    }
    QImage image = decode_plain_jpeg(data.data(), data.size());
    if (!image.isNull())
        return image;
    // A view, not a copy: the payload outlives both loads, and the image never refers
    // back to it once decoded.
    const QByteArray jpeg_bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
    bool success = image.loadFromData(jpeg_bytes, "JPEG");
    if (!success)
        success = image.loadFromData(jpeg_bytes);
    if (!success)
        qWarning() << "JPEG解码失败，数据大小:" << data.size() << "前8字节:" << jpeg_bytes.left(8).toHex();
    return image;
}

QImage decode_yuyv(const std::vector<uint8_t> &yuyv_data, int width, int height)
{
    if (yuyv_data.empty() || width <= 0 || height <= 0) {
        qWarning() << "YUYV解码：参数无效，数据大小:" << yuyv_data.size() << "分辨率:" << width << "x" << height;
        return QImage();
    }
    const size_t expected_size = size_t(width) * size_t(height) * 2;
    if (yuyv_data.size() != expected_size) {
        qWarning() << "YUYV数据大小不匹配：期望" << expected_size << "实际" << yuyv_data.size();
        return QImage();
    }
    try {
        const cv::Mat yuyv_mat(height, width, CV_8UC2, const_cast<uint8_t *>(yuyv_data.data()));
        // The conversion allocates its own matrix: handing it the image's pixels instead
        // lets it write past their rows for odd widths (it converts pixel pairs).
        cv::Mat rgb_mat;
        cv::cvtColor(yuyv_mat, rgb_mat, cv::COLOR_YUV2RGB_YUYV);
        if (rgb_mat.empty()) {
            qWarning() << "OpenCV YUYV转换失败";
            return QImage();
        }
        return rgb_image(std::move(rgb_mat));
    } catch (const cv::Exception &e) {
        qWarning() << "OpenCV YUYV转换异常:" << e.what();
        return QImage();
    }
}
