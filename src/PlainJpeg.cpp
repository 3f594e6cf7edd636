#include "PlainJpeg.h"

#include <QImageReader>
#include <QSysInfo>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE declared first
#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error through a callback that must not return: it jumps back
// to the step that started the work.
struct ErrorTrap {
    jpeg_error_mgr manager; // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
};

ErrorTrap &trap_of(j_common_ptr info)
{
    return *reinterpret_cast<ErrorTrap *>(info->err);
}

void on_error(j_common_ptr info)
{
    std::longjmp(trap_of(info).jump, 1);
}

// A warning (corrupt data, a bogus progression) declines the file at once: Qt's reader
// then decodes it and reports the warning itself, and the work done here up to the
// warning is all that the direct attempt costs.
void on_message(j_common_ptr info, int level)
{
    if (level < 0)
        std::longjmp(trap_of(info).jump, 1);
}

// The two steps that run inside libjpeg. Each returns false when the library jumped
// out of it; neither frame holds anything that a jump would have to clean up.

bool read_header(jpeg_decompress_struct *info, ErrorTrap *trap, const uint8_t *data, size_t size)
{
    if (setjmp(trap->jump))
        return false;
    info->err = jpeg_std_error(&trap->manager);
    trap->manager.error_exit = on_error;
    trap->manager.emit_message = on_message;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    // Qt's reader turns comments and application markers into image text, orientation
    // and colour space; a file with any of them is left to it. APP0 (JFIF) and APP14
    // (Adobe) are read by libjpeg itself, the same way for both.
    jpeg_save_markers(info, JPEG_COM, 1);
    for (int marker = JPEG_APP0 + 1; marker <= JPEG_APP0 + 15; ++marker) {
        if (marker != JPEG_APP0 + 14)
            jpeg_save_markers(info, marker, 1);
    }
    return jpeg_read_header(info, TRUE) == JPEG_HEADER_OK;
}

bool read_pixels(jpeg_decompress_struct *info, ErrorTrap *trap, uchar *bits, qsizetype bytes_per_line)
{
    if (setjmp(trap->jump))
        return false;
    info->out_color_space = JCS_EXT_BGRA; // QRgb's byte order on little-endian machines, alpha 0xFF
    jpeg_start_decompress(info);
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = bits + qsizetype(info->output_scanline) * bytes_per_line;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

// Qt refuses images above its allocation limit (with its own warning); those go to it.
bool within_allocation_limit(const jpeg_decompress_struct &info)
{
    const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    return limit > 0 && qint64(info.image_width) * qint64(info.image_height) * 4 <= limit;
}

bool is_plain(const jpeg_decompress_struct &info)
{
    return info.marker_list == nullptr && info.num_components == 3 && info.jpeg_color_space == JCS_YCbCr
           && info.image_width > 0 && info.image_height > 0 && within_allocation_limit(info);
}

// The resolution of the JFIF header, converted as Qt's reader converts it.
void apply_density(const jpeg_decompress_struct &info, QImage &image)
{
    if (info.density_unit == 1) {
        image.setDotsPerMeterX(int(100. * info.X_density / 2.54));
        image.setDotsPerMeterY(int(100. * info.Y_density / 2.54));
    } else if (info.density_unit == 2) {
        image.setDotsPerMeterX(int(100. * info.X_density));
        image.setDotsPerMeterY(int(100. * info.Y_density));
    }
}

} // namespace

QImage decode_plain_jpeg(const uint8_t *data, size_t size)
{
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian || size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return QImage();
    ErrorTrap trap;
    jpeg_decompress_struct info{};
    QImage image;
    if (read_header(&info, &trap, data, size) && is_plain(info)) {
        image = QImage(int(info.image_width), int(info.image_height), QImage::Format_RGB32);
        if (image.isNull() || !read_pixels(&info, &trap, image.bits(), image.bytesPerLine()))
            image = QImage();
        else
            apply_density(info, image);
    }
    jpeg_destroy_decompress(&info);
    return image;
}
