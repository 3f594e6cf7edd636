/*
 * Answers two questions about a frame's JPEG bytes with a TurboJPEG decompressor whose handle a
 * unique_ptr destroys on every return: jpeg_size reads only the header, while jpeg_damage also
 * decodes every pixel, so a frame with an intact header but broken data still shows up.
 */
#include "JpegProbe.h"

#include <memory>
#include <turbojpeg.h>
#include <vector>

namespace {

struct HandleDeleter {
    void operator()(void *handle) const { tjDestroy(handle); }
};
using Decompressor = std::unique_ptr<void, HandleDeleter>;

const unsigned char *bytes_of(const QByteArray &jpeg)
{
    return reinterpret_cast<const unsigned char *>(jpeg.constData());
}

bool read_header(void *handle, const QByteArray &jpeg, int &width, int &height)
{
    int subsampling = 0;
    int colour_space = 0;
    // Subsampling and colour space are required outputs of the call but go unused.
    return tjDecompressHeader3(handle, bytes_of(jpeg), static_cast<unsigned long>(jpeg.size()), &width, &height,
                               &subsampling, &colour_space)
        == 0;
}

QString error_text(void *handle)
{
    return QString::fromLocal8Bit(tjGetErrorStr2(handle));
}

} // namespace

QSize jpeg_size(const QByteArray &jpeg)
{
    const Decompressor handle(tjInitDecompress());
    int width = 0;
    int height = 0;
    if (!handle || !read_header(handle.get(), jpeg, width, height))
        return {};
    return {width, height};
}

QString jpeg_damage(const QByteArray &jpeg)
{
    const Decompressor handle(tjInitDecompress());
    if (!handle)
        return QStringLiteral("no JPEG decoder");
    int width = 0;
    int height = 0;
    if (!read_header(handle.get(), jpeg, width, height))
        return error_text(handle.get());
    // One byte a pixel, as the output is grayscale: 640 x 480 needs 307200 bytes; a pitch of 0
    // packs rows at exactly width bytes.
    std::vector<unsigned char> pixels(size_t(width) * size_t(height));
    if (tjDecompress2(handle.get(), bytes_of(jpeg), static_cast<unsigned long>(jpeg.size()), pixels.data(), width, 0,
                      height, TJPF_GRAY, TJFLAG_STOPONWARNING)
        != 0)
        return error_text(handle.get());
    return {};
}
