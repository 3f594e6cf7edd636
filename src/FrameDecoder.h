#ifndef VARELON_FRAMEDECODER_H
#define VARELON_FRAMEDECODER_H

#include "FrameBuffer.h"

#include <QImage>
#include <cstdint>
#include <vector>

// Frame completion: checks a complete frame, joins its chunks, tells a JPEG payload
// from raw YUYV pixels (whose resolution it infers from the size) and decodes it, with
// a line in the log for every step and every failure.

struct DecodedFrame {
    QImage image;        // null when the frame could not be decoded
    bool dropped = true; // whether a failure counts as a dropped frame
};

class YuyvRows;

// `early_rows`, where given, may hold rows of this frame converted while its chunks
// arrived; the decode then converts only the rest.
DecodedFrame decode_frame(const FrameBuffer &frame, YuyvRows *early_rows = nullptr);

// A JPEG (or any image Qt reads) from its bytes; null on failure, with a warning.
QImage decode_jpeg(const std::vector<uint8_t> &data);

// Raw YUYV 4:2:2 pixels of the given size as a 24-bit RGB image; null on failure, with
// a warning.
QImage decode_yuyv(const std::vector<uint8_t> &yuyv_data, int width, int height);

#endif // VARELON_FRAMEDECODER_H
