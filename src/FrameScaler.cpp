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
// the running coverage, so that every output pixel's weights add up to exactly one.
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
    }
    return result;
}

// The columns as the horizontal pass reads them: every output pixel takes the same number
// of column pairs (a shorter span is made up with zero weights), each pair of weights in
// every 32-bit lane of a register, so that the pass has a fixed trip count and multiplies
// without unpacking weights.
struct ColumnPlan {
    std::vector<int> first;
    // A register's worth in a struct: a vector of the bare type would drop its alignment.
    struct Pair {
        __m128i weights;
    };
    std::vector<Pair> pairs;
    int pairs_per_pixel = 0;
};

ColumnPlan column_plan(const Spans &columns)
{
    ColumnPlan plan;
    for (const Span &span : columns.spans)
        plan.pairs_per_pixel = std::max(plan.pairs_per_pixel, (span.count + 1) / 2);
    for (const Span &span : columns.spans) {
        plan.first.push_back(span.first);
        const int16_t *weights = &columns.weights[span.weights];
        for (int k = 0; k < plan.pairs_per_pixel * 2; k += 2) {
            const uint16_t low = k < span.count ? uint16_t(weights[k]) : 0;
            const uint16_t high = k + 1 < span.count ? uint16_t(weights[k + 1]) : 0;
            plan.pairs.push_back({_mm_set1_epi32(int32_t(low) | (int32_t(high) << 16))});
        }
    }
    return plan;
}

// Source rows are added three at a time: an output row covers two or three of them up to
// a ratio of two, and a fixed count lets the compiler unroll the loop and keep the
// weights in registers.
constexpr int ROW_GROUP = 3;

// A group of source rows, weighted, added to the sum (or set into it, for the first
// group): 16 bits per channel, 7 of them fraction bits, sixteen bytes at a time.
void add_row_group(const uint8_t *const *lines, const __m128i *weights, size_t bytes, int16_t *sum, bool first_group)
{
    const size_t whole = bytes - bytes % 16;
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < whole; i += 16) {
        auto *out = reinterpret_cast<__m128i *>(sum + i);
        __m128i low = first_group ? zero : _mm_loadu_si128(out);
        __m128i high = first_group ? zero : _mm_loadu_si128(out + 1);
#pragma GCC unroll 3
        for (int k = 0; k < ROW_GROUP; ++k) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lines[k] + i));
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(in, zero), weights[k]));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(in, zero), weights[k]));
        }
        _mm_storeu_si128(out, low);
        _mm_storeu_si128(out + 1, high);
    }
    for (size_t i = whole; i < bytes; ++i) {
        int total = first_group ? 0 : sum[i];
        for (int k = 0; k < ROW_GROUP; ++k)
            total += int16_t(_mm_cvtsi128_si32(weights[k])) * lines[k][i];
        sum[i] = int16_t(total);
    }
}

// The source rows of one output row, weighted and added. A group that runs past the span
// is made up with its first row at zero weight.
void add_rows(const QImage &source, const Spans &rows, int y, int16_t *sum)
{
    const Span &span = rows.spans[size_t(y)];
    const size_t bytes = size_t(source.width()) * 4;
    for (int group = 0; group < span.count; group += ROW_GROUP) {
        const uint8_t *lines[ROW_GROUP];
        __m128i weights[ROW_GROUP];
        for (int k = 0; k < ROW_GROUP; ++k) {
            const bool inside = group + k < span.count;
            lines[k] = source.constScanLine(span.first + (inside ? group + k : 0));
            weights[k] = _mm_set1_epi16(inside ? rows.weights[span.weights + size_t(group + k)] : int16_t(0));
        }
        add_row_group(lines, weights, bytes, sum, group == 0);
    }
}

// One output row from the summed rows: each pixel the weighted sum of the columns it
// covers, rounded to 8 bits. Columns go in pairs, with their channels interleaved for one
// multiply-add; pairs beyond a pixel's span have zero weights and read the summed row's
// padding at its end. PAIRS fixes the number of pairs where it is known (0: it is not).
template <int PAIRS>
void add_columns(const std::vector<int16_t> &sum, const ColumnPlan &plan, uint8_t *out)
{
    const int pairs = PAIRS > 0 ? PAIRS : plan.pairs_per_pixel;
    const __m128i half = _mm_set1_epi32(1 << (OUT_SHIFT - 1));
    const ColumnPlan::Pair *pair = plan.pairs.data();
    for (const int first : plan.first) {
        __m128i pixel = half;
        const int16_t *column = &sum[size_t(first) * 4];
        for (int p = 0; p < pairs; ++p, column += 8) {
            const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column));
            const __m128i interleaved = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
            pixel = _mm_add_epi32(pixel, _mm_madd_epi16(interleaved, (pair++)->weights));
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
    const ColumnPlan plan = column_plan(columns);
    // Padding for the zero-weighted pairs past the last column.
    std::vector<int16_t> sum(size_t(source.width() + 2 * plan.pairs_per_pixel) * 4);
    // Fixed counts for the common ratios, up to three source pixels per output pixel.
    const auto columns_pass = plan.pairs_per_pixel == 1 ? add_columns<1>
                              : plan.pairs_per_pixel == 2 ? add_columns<2>
                                                          : add_columns<0>;
    for (int y = 0; y < size.height(); ++y) {
        add_rows(source, rows, y, sum.data());
        columns_pass(sum, plan, result.scanLine(y));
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
