#ifndef VARELON_CRAFTEDJPEG_H
#define VARELON_CRAFTEDJPEG_H

// Progressive JPEG files with any number of scans, as a hostile sender would craft them
// to hold a decoder: a DC scan of all components and a scan of the luma AC coefficients,
// the second one repeated until the count is reached. Repeating a first-pass scan is a
// valid progression (libjpeg decodes the same coefficients again, without a warning),
// so only the count makes such a file costly.

#include <QByteArray>
#include <QImage>
#include <cstdio> // jpeglib.h needs FILE declared first
#include <cstdlib>
#include <jpeglib.h>

namespace craftedjpeg {

inline QByteArray two_scan_jpeg(const QImage &picture)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(rgb.width());
    info.image_height = JDIMENSION(rgb.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    static const jpeg_scan_info script[2] = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
    info.scan_info = script;
    info.num_scans = 2;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uchar *>(rgb.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// `scans` scans (at least 2). With `warning`, one stray byte before the end marker makes
// libjpeg warn ("extraneous bytes before marker") while the image still decodes.
inline QByteArray progressive_jpeg(const QImage &picture, int scans, bool warning = false)
{
    QByteArray bytes = two_scan_jpeg(picture);
    const qsizetype end = bytes.size() - 2; // the EOI marker
    const qsizetype last_scan = bytes.lastIndexOf(QByteArray("\xff\xda", 2));
    bytes.insert(end, bytes.mid(last_scan, end - last_scan).repeated(scans - 2));
    if (warning)
        bytes.insert(bytes.size() - 2, '\0');
    return bytes;
}

} // namespace craftedjpeg

#endif // VARELON_CRAFTEDJPEG_H
