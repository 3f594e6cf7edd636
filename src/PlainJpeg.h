#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>

// Decodes the common camera JPEG (three colour components in YCbCr, no comment and no
// APP1..APP15 marker, so no EXIF, XMP or ICC data) straight into the rows of a 32-bit
// image. Qt's JPEG reader decodes the same file with the same library into 24-bit rows
// and then widens every row; the result here is the same image: the same pixels, format
// and resolution.
//
// Returns a null image for anything else: other JPEG kinds, data the library warns or
// fails on, images above Qt's allocation limit. The caller then hands the bytes to Qt's
// reader, which decides (and logs) as it always does.
QImage decode_plain_jpeg(const uint8_t *data, size_t size);
