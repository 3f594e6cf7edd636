#ifndef VARELON_JPEGSCANS_H
#define VARELON_JPEGSCANS_H

#include <cstddef>
#include <cstdint>

// Scans a JPEG file may have before it is refused undecoded. Every pass of a
// progressive decode runs over the whole image, so the scan count bounds the decode
// time: cameras send one scan (baseline) or about ten (libjpeg's standard progression),
// and the most elaborate encoders stay under a hundred, while a crafted file can repeat
// a scan tens of thousands of times and hold the decoder for seconds. libjpeg-turbo's
// own fuzzing refuses files above 500 scans for the same reason; 100 keeps the worst
// 1080p frame within a few tens of milliseconds.
constexpr size_t MAX_JPEG_SCANS = 100;

// Counts the start-of-scan markers of the JPEG file in data, walking its marker
// segments and skipping the entropy-coded data between them; counting stops once
// `stop_after` is exceeded. Data that is not a JPEG file has no scans.
size_t count_jpeg_scans(const uint8_t *data, size_t size, size_t stop_after);

#endif // VARELON_JPEGSCANS_H
