// The two image decoders on raw payloads. The first input byte chooses the decoder; for
// YUYV the next four bytes give width and height (signed 16-bit, little-endian), so
// that odd, zero and negative sizes are tried as well as matching ones. Whatever JPEG the
// direct decoder takes on must come out exactly as Qt's own reader gives it.

#include "FrameDecoder.h"
#include "PlainJpeg.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::init_app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    if (data[0] & 1) {
        const int width = int16_t(data[1] | data[2] << 8);
        const int height = int16_t(data[3] | data[4] << 8);
        const QImage image = decode_yuyv(std::vector<uint8_t>(data + 5, data + size), width, height);
        if (!image.isNull() && (image.width() != width || image.height() != height))
            __builtin_trap();
    } else {
        decode_jpeg(std::vector<uint8_t>(data + 1, data + size));
        const QImage direct = decode_plain_jpeg(data + 1, size - 1);
        if (!direct.isNull()) {
            const QImage qt = QImage::fromData(QByteArrayView(data + 1, qsizetype(size - 1)), "JPEG");
            if (direct != qt || direct.dotsPerMeterX() != qt.dotsPerMeterX()
                || direct.dotsPerMeterY() != qt.dotsPerMeterY())
                __builtin_trap();
        }
    }
    return 0;
}
