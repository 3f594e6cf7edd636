#include "FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

// Output pixels are weighted sums of the source pixels they cover, in fixed point. Down
// the columns the weights have 7 fraction bits, so that a sum of rows (255 times a total
// weight of 1 << 7) fits a signed 16-bit lane; along a row 14, and the products are
// added in 32 bits, two source pixels with one multiply-add.
constexpr int ROW_WEIGHT_BITS = 7;
constexpr int COLUMN_WEIGHT_BITS = 14;
constexpr int OUT_SHIFT = ROW_WEIGHT_BITS + COLUMN_WEIGHT_BITS;

// The source pixels (rows or columns) one output pixel covers, and the part of the
// output pixel each of them makes up.
struct Span {
    int first;
    int count;
    size_t weights; // index of the first weight
};

struct Spans {
    std::vector<Span> spans;
    std::vector<int16_t> weights;
};

// Output pixel i covers source [i * ratio, (i + 1) * ratio). Weights come from rounding
// the running coverage, so that every output pixel's weights add up to exactly one. A
// zero weight closes an odd count, so that columns can be taken in pairs.
Spans area_spans(int source, int target, int weight_bits)
{
    Spans result;
    result.spans.reserve(size_t(target));
    const double one = double(1 << weight_bits);
    const double ratio = double(source) / double(target);
    for (int i = 0; i < target; ++i) {
        const double begin = i * ratio;
        const double end = std::min(double(source), (i + 1) * ratio);
        const int first = std::min(source - 1, int(begin));
        const int last = std::max(first + 1, std::min(source, int(std::ceil(end))));
        result.spans.push_back(Span{first, last - first, result.weights.size()});
        long given = 0;
        for (int j = first; j < last; ++j) {
            const double covered = j + 1 == last ? ratio : std::min(double(j + 1), end) - begin;
            const long running = std::lround(covered / ratio * one);
            result.weights.push_back(int16_t(running - given));
            given = running;
        }
        if (result.weights.size() % 2 != 0)
            result.weights.push_back(0);
    }
    return result;
}

// The source rows of one output row, weighted and added: 16 bits per channel, 7 of them
// fraction bits. Each source row is read once, sixteen bytes at a time.
void add_rows(const QImage &source, const Spans &rows, int y, std::vector<int16_t> &sum)
{
    const Span &span = rows.spans[size_t(y)];
    const int16_t *weights = &rows.weights[span.weights];
    std::vector<const uint8_t *> lines(size_t(span.count));
    for (int k = 0; k < span.count; ++k)
        lines[size_t(k)] = source.constScanLine(span.first + k);
    const size_t bytes = size_t(source.width()) * 4;
    const size_t whole = bytes - bytes % 16;
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < whole; i += 16) {
        __m128i low = zero;
        __m128i high = zero;
        for (int k = 0; k < span.count; ++k) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lines[size_t(k)] + i));
            const __m128i weight = _mm_set1_epi16(weights[k]);
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(in, zero), weight));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(in, zero), weight));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(&sum[i]), low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(&sum[i + 8]), high);
    }
    for (size_t i = whole; i < bytes; ++i) {
        int total = 0;
        for (int k = 0; k < span.count; ++k)
            total += weights[k] * lines[size_t(k)][i];
        sum[i] = int16_t(total);
    }
}

// One output row from the summed rows: each pixel the weighted sum of the columns it
// covers, rounded to 8 bits. Columns go in pairs, with their channels interleaved for one
// multiply-add; the pair that closes an odd count has a zero weight for the pixel after
// it, which the summed row holds as padding at its end.
void add_columns(const std::vector<int16_t> &sum, const Spans &columns, uint8_t *out)
{
    const __m128i half = _mm_set1_epi32(1 << (OUT_SHIFT - 1));
    const auto *pairs = reinterpret_cast<const int32_t *>(columns.weights.data());
    for (const Span &span : columns.spans) {
        __m128i pixel = half;
        const int16_t *first = &sum[size_t(span.first) * 4];
        for (int k = 0; k < span.count; k += 2) {
            const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + k * 4));
            const __m128i interleaved = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
            pixel = _mm_add_epi32(pixel, _mm_madd_epi16(interleaved, _mm_set1_epi32(pairs[(span.weights + size_t(k)) / 2])));
        }
        const __m128i words = _mm_packs_epi32(_mm_srai_epi32(pixel, OUT_SHIFT), pixel);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(out, &bytes, sizeof bytes);
        out += sizeof bytes;
    }
}

QImage shrink(const QImage &source, const QSize &size)
{
    QImage result(size, QImage::Format_RGB32);
    if (result.isNull())
        return result;
    const Spans rows = area_spans(source.height(), size.height(), ROW_WEIGHT_BITS);
    const Spans columns = area_spans(source.width(), size.width(), COLUMN_WEIGHT_BITS);
    // One pixel of padding: the zero-weighted partner of the last column.
    std::vector<int16_t> sum(size_t(source.width() + 1) * 4);
    for (int y = 0; y < size.height(); ++y) {
        add_rows(source, rows, y, sum);
        add_columns(sum, columns, result.scanLine(y));
    }
    return result;
}

} // namespace
#endif

QImage scale_to_fit(const QImage &frame, const QSize &area)
{
    if (frame.isNull() || area.isEmpty())
        return QImage();
#if defined(__SSE2__)
    const QSize size = frame.size().scaled(area, Qt::KeepAspectRatio);
    const bool shrinks = size.width() < frame.width() && size.height() < frame.height() && !size.isEmpty();
    if (shrinks && frame.format() == QImage::Format_RGB32)
        return shrink(frame, size);
    if (shrinks && frame.format() == QImage::Format_RGB888)
        return shrink(frame.convertToFormat(QImage::Format_RGB32), size);
#endif
    return frame.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
