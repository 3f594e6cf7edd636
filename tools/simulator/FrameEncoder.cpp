/*
 * Turns a source picture into one frame's payload in the chosen encoding. JPEG mode passes a
 * file's own bytes through or compresses pixels at the set quality. YUYV mode decodes JPEG bytes
 * when no pixels are held, scales to the fixed YUYV size and packs the result with pack_yuyv. An
 * empty result means nothing in the picture could be decoded.
 */
#include "FrameEncoder.h"

#include <QBuffer>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

FrameEncoder::FrameEncoder(Encoding encoding, int quality, const QSize &yuyv_size)
    : encoding_(encoding), quality_(quality), yuyv_size_(yuyv_size)
{
}

QByteArray FrameEncoder::encode(const Picture &picture) const
{
    return encoding_ == Encoding::Jpeg ? encode_jpeg(picture) : encode_yuyv(picture);
}

QByteArray FrameEncoder::encode_jpeg(const Picture &picture) const
{
    // Recorded JPEG bytes win over pixels, so the file goes out byte for byte and quality_ plays
    // no part.
    if (!picture.jpeg.isEmpty())
        return picture.jpeg;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // With a null image the save fails and the array stays empty, which is how an unreadable
    // picture reaches the caller.
    picture.image.save(&buffer, "JPEG", quality_);
    return bytes;
}

QByteArray FrameEncoder::encode_yuyv(const Picture &picture) const
{
    // With no pixels the JPEG bytes are decoded; if both are empty or undecodable the image stays
    // null and an empty payload is returned.
    QImage image = picture.image.isNull() ? QImage::fromData(picture.jpeg) : picture.image;
    if (image.isNull())
        return {};
    // Scaling ignores the aspect ratio so the byte count always matches yuyv_size_: 640x480 gives
    // 640*480*2 = 614400 bytes.
    if (image.size() != yuyv_size_)
        image = image.scaled(yuyv_size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pack_yuyv(image);
}

QByteArray pack_yuyv(const QImage &image)
{
    const QImage rgb_image = image.convertToFormat(QImage::Format_RGB888);
    const int width = rgb_image.width();
    const int height = rgb_image.height();
    // Wraps the converted pixels without copying, using Qt's row stride; rgb_image stays alive as
    // a local for as long as the Mat is used.
    const cv::Mat rgb(height, width, CV_8UC3, const_cast<uchar *>(rgb_image.constBits()),
                      size_t(rgb_image.bytesPerLine()));
    // RGB to Y'CbCr, ITU-R BT.601 with 16..235 luma: what OpenCV's YUYV-to-RGB undoes.
    const float s = 1.0f / 255.0f;
    // Each row weights R, G and B and adds the last column as an offset: white (255,255,255) gives
    // Y 65.481+128.553+24.966+16 = 235 with U and V at 128, and black gives Y 16.
    const cv::Matx34f to_yuv(65.481f * s, 128.553f * s, 24.966f * s, 16.0f,
                             -37.797f * s, -74.203f * s, 112.0f * s, 128.0f,
                             112.0f * s, -93.786f * s, -18.214f * s, 128.0f);
    cv::Mat yuv;
    cv::transform(rgb, yuv, to_yuv);
    std::vector<cv::Mat> planes;
    cv::split(yuv, planes);
    // Each pair of pixels shares the average of its two chroma samples.
    const cv::Size half(width / 2, height);
    cv::Mat u;
    cv::Mat v;
    // INTER_AREA halving the width averages each horizontal pair of chroma samples.
    cv::resize(planes[1], u, half, 0, 0, cv::INTER_AREA);
    cv::resize(planes[2], v, half, 0, 0, cv::INTER_AREA);
    std::vector<cv::Mat> luma_pairs;
    // Viewing the luma plane as two-channel pixels pairs neighbouring columns, so the split yields
    // the even (Y0) and odd (Y1) samples.
    cv::split(planes[0].reshape(2), luma_pairs);
    QByteArray packed(qsizetype(width) * height * 2, Qt::Uninitialized);
    // out writes straight into packed: width/2 four-byte groups per row, width*2 bytes, in the
    // order Y0 U Y1 V.
    cv::Mat out(height, width / 2, CV_8UC4, packed.data());
    cv::merge(std::vector<cv::Mat>{luma_pairs[0], u, luma_pairs[1], v}, out);
    return packed;
}
