#include "YuyvRows.h"

#include <opencv2/imgproc.hpp>

namespace {

// Rows converted at a time: fewer calls into the conversion, and still little left for
// the last chunk.
constexpr int BAND_ROWS = 16;

bool starts_like_jpeg(const FrameBuffer &frame)
{
    return frame.chunk_size(0) >= 2 && frame.placed.bytes[0] == 0xFF && frame.placed.bytes[1] == 0xD8;
}

// The known resolution of a frame of `total` chunks cut to `stride` bytes (the last no
// longer), if its payload size can only be that one's.
const YuyvSize *known_size(uint16_t total, size_t stride)
{
    const size_t most = size_t(total) * stride;
    const size_t least = most - stride + 1;
    for (const YuyvSize &size : YUYV_SIZES) {
        if (size.bytes >= least && size.bytes <= most)
            return &size;
    }
    return nullptr;
}

} // namespace

QImage rgb_image(cv::Mat &&rgb)
{
    if (rgb.step % 4 != 0) {
        // Qt keeps its rows 32-bit aligned: such rows are copied into an image of its own.
        const QImage view(rgb.data, rgb.cols, rgb.rows, qsizetype(rgb.step), QImage::Format_RGB888);
        return view.copy();
    }
    auto *pixels = new cv::Mat(std::move(rgb));
    return QImage(pixels->data, pixels->cols, pixels->rows, qsizetype(pixels->step), QImage::Format_RGB888,
                  [](void *owner) { delete static_cast<cv::Mat *>(owner); }, pixels);
}

// Only a frame whose chunks lie in place can be read from its start before it is
// complete; its first chunk tells a JPEG apart.
void YuyvRows::take_up(const FrameBuffer &frame)
{
    in_hand_ = false;
    if (frame.placed.count == 0 || !frame.placed.has(0) || starts_like_jpeg(frame))
        return;
    const YuyvSize *size = known_size(frame.total_chunks, frame.placed.stride);
    if (size == nullptr)
        return;
    try {
        rgb_.create(size->height, size->width, CV_8UC3);
    } catch (const cv::Exception &) {
        return;
    }
    sender_ = frame.sender;
    frame_id_ = frame.frame_id;
    rows_done_ = 0;
    in_hand_ = true;
}

void YuyvRows::advance(const FrameBuffer &frame)
{
    const size_t row_bytes = size_t(rgb_.cols) * 2;
    const int rows = int(std::min(frame.in_order_bytes() / row_bytes, size_t(rgb_.rows)));
    if (rows - rows_done_ >= BAND_ROWS && !convert_rows(frame.placed.bytes.data(), rows))
        in_hand_ = false;
}

QImage YuyvRows::finish(const std::vector<uint8_t> &payload, int width, int height)
{
    const bool fits = in_hand_ && rgb_.cols == width && rgb_.rows == height
                      && payload.size() == size_t(width) * size_t(height) * 2;
    in_hand_ = false;
    if (!fits || !convert_rows(payload.data(), height))
        return QImage();
    return rgb_image(std::move(rgb_));
}

// Rows from the last converted up to end_row, from the frame's bytes at `yuyv`.
bool YuyvRows::convert_rows(const uint8_t *yuyv, int end_row)
{
    if (end_row <= rows_done_)
        return true;
    try {
        const cv::Mat band(end_row - rows_done_, rgb_.cols, CV_8UC2,
                           const_cast<uint8_t *>(yuyv) + size_t(rows_done_) * size_t(rgb_.cols) * 2);
        cv::Mat rows = rgb_.rowRange(rows_done_, end_row);
        cv::cvtColor(band, rows, cv::COLOR_YUV2RGB_YUYV);
    } catch (const cv::Exception &) {
        return false;
    }
    rows_done_ = end_row;
    return true;
}
