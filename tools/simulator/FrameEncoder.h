#ifndef VARELON_SIM_FRAMEENCODER_H
#define VARELON_SIM_FRAMEENCODER_H

#include "FrameSource.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

enum class Encoding { Jpeg, Yuyv };

// Turns a picture into the payload of one video frame.
class FrameEncoder {
public:
    // quality: JPEG quality; yuyv_size: the size every picture is scaled to for YUYV.
    FrameEncoder(Encoding encoding, int quality, const QSize &yuyv_size);

    // Empty when the picture holds nothing that decodes.
    QByteArray encode(const Picture &picture) const;

private:
    QByteArray encode_jpeg(const Picture &picture) const;
    QByteArray encode_yuyv(const Picture &picture) const;

    Encoding encoding_;
    int quality_;
    QSize yuyv_size_;
};

// Packs an image of even width as YUYV 4:2:2 (Y0 U Y1 V), BT.601 studio range: the inverse of
// the conversion the station applies to raw frames.
QByteArray pack_yuyv(const QImage &image);

#endif // VARELON_SIM_FRAMEENCODER_H
