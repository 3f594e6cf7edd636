#ifndef VARELON_YUYVROWS_H
#define VARELON_YUYVROWS_H

#include "FrameBuffer.h"

#include <QImage>
#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// Raw YUYV frames are told apart by their size alone.
struct YuyvSize {
    size_t bytes;
    int width;
    int height;
};

constexpr std::array<YuyvSize, 3> YUYV_SIZES{{
    {614400, 640, 480},
    {1843200, 1280, 720},
    {4147200, 1920, 1080},
}};

// 24-bit RGB pixels as an image. The image takes the matrix's pixels over where Qt can
// use its rows as they are (and frees them with its last copy); other rows are copied.
QImage rgb_image(cv::Mat &&rgb);

// A raw YUYV frame converted to RGB a band of rows at a time while its chunks arrive, so
// that when its last chunk comes only the rows still open are left for the decode. The
// picture is the same to the bit as the whole frame converted at once. One frame is in
// hand at a time.
class YuyvRows {
public:
    // Whether the frame in hand is that one.
    bool is_of(SenderId sender, uint32_t frame_id) const { return in_hand_ && sender == sender_ && frame_id == frame_id_; }
    bool in_hand() const { return in_hand_; }
    SenderId sender() const { return sender_; }
    uint32_t frame_id() const { return frame_id_; }

    // Takes `frame` in hand in place of any other, if its first chunk and its size make it
    // a raw frame of one of the known resolutions.
    void take_up(const FrameBuffer &frame);
    // Converts the rows the frame's chunks complete from its start, once a band of them
    // is there.
    void advance(const FrameBuffer &frame);
    // The frame's picture: the rows left converted from its whole payload, and the image
    // taking the pixels over. Null, with nothing converted, unless the payload is one of
    // width x height; the frame is out of hand either way.
    QImage finish(const std::vector<uint8_t> &payload, int width, int height);

private:
    bool convert_rows(const uint8_t *yuyv, int end_row);

    SenderId sender_ = 0;
    uint32_t frame_id_ = 0;
    bool in_hand_ = false;
    cv::Mat rgb_;
    int rows_done_ = 0;
};

#endif // VARELON_YUYVROWS_H
