#include "FrameScaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>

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

// An output row covers up to this many source rows per group: two or three of them up to
// a ratio of two. Spans of more rows are added a group at a time.
constexpr int ROW_GROUP = 3;

using RowGroupPass = void (*)(const uint8_t *const *, const int16_t *, size_t, int16_t *, bool);

// The bytes of a row group past its last sixteen, one by one.
template <int ROWS>
void add_row_tail(const uint8_t *const *lines, const int16_t *weights, size_t from, size_t bytes, int16_t *sum,
                  bool first_group)
{
    for (size_t i = from; i < bytes; ++i) {
        int total = first_group ? 0 : sum[i];
        for (int k = 0; k < ROWS; ++k)
            total += weights[k] * lines[k][i];
        sum[i] = int16_t(total);
    }
}

// ROWS source rows, weighted, added to the sum (or set into it, for the first group of a
// span): 16 bits per channel, 7 of them fraction bits, sixteen bytes at a time. A fixed
// row count lets the compiler unroll the loop and keep the weights in registers; the row
// pointers are copied to locals, which the stores to the sum cannot alias. The pass comes
// for SSE2, which every x86-64 processor has, and for AVX2, which widens the sixteen bytes
// into one register instead of two.
template <int ROWS>
void add_row_group_sse2(const uint8_t *const *lines, const int16_t *weights, size_t bytes, int16_t *sum,
                        bool first_group)
{
    const uint8_t *line[ROWS];
    __m128i weight[ROWS];
    for (int k = 0; k < ROWS; ++k) {
        line[k] = lines[k];
        weight[k] = _mm_set1_epi16(weights[k]);
    }
    const size_t whole = bytes - bytes % 16;
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < whole; i += 16) {
        auto *out = reinterpret_cast<__m128i *>(sum + i);
        __m128i low = first_group ? zero : _mm_loadu_si128(out);
        __m128i high = first_group ? zero : _mm_loadu_si128(out + 1);
        for (int k = 0; k < ROWS; ++k) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line[k] + i));
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(in, zero), weight[k]));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(in, zero), weight[k]));
        }
        _mm_storeu_si128(out, low);
        _mm_storeu_si128(out + 1, high);
    }
    add_row_tail<ROWS>(line, weights, whole, bytes, sum, first_group);
}

template <int ROWS>
[[gnu::target("avx2")]] void add_row_group_avx2(const uint8_t *const *lines, const int16_t *weights, size_t bytes,
                                                int16_t *sum, bool first_group)
{
    const uint8_t *line[ROWS];
    __m256i weight[ROWS];
    for (int k = 0; k < ROWS; ++k) {
        line[k] = lines[k];
        weight[k] = _mm256_set1_epi16(weights[k]);
    }
    const size_t whole = bytes - bytes % 16;
    for (size_t i = 0; i < whole; i += 16) {
        auto *out = reinterpret_cast<__m256i *>(sum + i);
        __m256i total = first_group ? _mm256_setzero_si256() : _mm256_loadu_si256(out);
        for (int k = 0; k < ROWS; ++k) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line[k] + i));
            total = _mm256_add_epi16(total, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(in), weight[k]));
        }
        _mm256_storeu_si256(out, total);
    }
    add_row_tail<ROWS>(line, weights, whole, bytes, sum, first_group);
}

// The row pass for groups of 1 to ROW_GROUP rows.
const RowGroupPass *row_group_passes(bool avx2)
{
    static const RowGroupPass sse2_passes[ROW_GROUP] = {add_row_group_sse2<1>, add_row_group_sse2<2>,
                                                        add_row_group_sse2<3>};
    static const RowGroupPass avx2_passes[ROW_GROUP] = {add_row_group_avx2<1>, add_row_group_avx2<2>,
                                                        add_row_group_avx2<3>};
    return avx2 ? avx2_passes : sse2_passes;
}

// The source rows of one output row, weighted and added.
void add_rows(const QImage &source, const Spans &rows, int y, const RowGroupPass *passes, int16_t *sum)
{
    const Span &span = rows.spans[size_t(y)];
    const size_t bytes = size_t(source.width()) * 4;
    for (int group = 0; group < span.count; group += ROW_GROUP) {
        const int count = std::min(ROW_GROUP, span.count - group);
        const uint8_t *lines[ROW_GROUP];
        for (int k = 0; k < count; ++k)
            lines[k] = source.constScanLine(span.first + group + k);
        passes[count - 1](lines, &rows.weights[span.weights + size_t(group)], bytes, sum, group == 0);
    }
}

// One output pixel from the summed row: the weighted sum of the columns it covers, its
// four channels rounded to 8 bits. Columns go in pairs, with their channels interleaved
// for one multiply-add; pairs beyond a pixel's span have zero weights and read the summed
// row's padding at its end.
inline int32_t column_pixel(const int16_t *column, const ColumnPlan::Pair *pair, int pairs)
{
    __m128i pixel = _mm_set1_epi32(1 << (OUT_SHIFT - 1));
    for (int p = 0; p < pairs; ++p, column += 8) {
        const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column));
        const __m128i interleaved = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
        pixel = _mm_add_epi32(pixel, _mm_madd_epi16(interleaved, pair[p].weights));
    }
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(pixel, OUT_SHIFT), pixel);
    return _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
}

using ColumnPass = void (*)(const std::vector<int16_t> &, const ColumnPlan &, uint8_t *);

// One output row, a pixel at a time. PAIRS fixes the number of column pairs per pixel
// where it is known (0: it is not).
template <int PAIRS>
void add_columns_sse2(const std::vector<int16_t> &sum, const ColumnPlan &plan, uint8_t *out)
{
    const int pairs = PAIRS > 0 ? PAIRS : plan.pairs_per_pixel;
    const ColumnPlan::Pair *pair = plan.pairs.data();
    for (const int first : plan.first) {
        const int32_t bytes = column_pixel(&sum[size_t(first) * 4], pair, pairs);
        std::memcpy(out, &bytes, sizeof bytes);
        out += sizeof bytes;
        pair += pairs;
    }
}

// The same, two pixels at a time: one in each half of the registers.
template <int PAIRS>
[[gnu::target("avx2")]] void add_columns_avx2(const std::vector<int16_t> &sum, const ColumnPlan &plan, uint8_t *out)
{
    const int pairs = PAIRS > 0 ? PAIRS : plan.pairs_per_pixel;
    const ColumnPlan::Pair *pair = plan.pairs.data();
    const size_t pixels = plan.first.size();
    size_t x = 0;
    for (; x + 2 <= pixels; x += 2, pair += 2 * pairs, out += 8) {
        const int16_t *left = &sum[size_t(plan.first[x]) * 4];
        const int16_t *right = &sum[size_t(plan.first[x + 1]) * 4];
        __m256i pixel = _mm256_set1_epi32(1 << (OUT_SHIFT - 1));
        for (int p = 0; p < pairs; ++p) {
            const __m256i two = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(right + 8 * p),
                                                    reinterpret_cast<const __m128i *>(left + 8 * p));
            const __m256i interleaved = _mm256_unpacklo_epi16(two, _mm256_srli_si256(two, 8));
            const __m256i weights = _mm256_set_m128i(pair[pairs + p].weights, pair[p].weights);
            pixel = _mm256_add_epi32(pixel, _mm256_madd_epi16(interleaved, weights));
        }
        const __m256i shifted = _mm256_srai_epi32(pixel, OUT_SHIFT);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(shifted), _mm256_extracti128_si256(shifted, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(words, words));
    }
    if (x < pixels) {
        const int32_t bytes = column_pixel(&sum[size_t(plan.first[x]) * 4], pair, pairs);
        std::memcpy(out, &bytes, sizeof bytes);
    }
}

// The column pass, with fixed pair counts for the common ratios (up to three source
// pixels per output pixel).
ColumnPass column_pass(int pairs, bool avx2)
{
    if (avx2)
        return pairs == 1 ? add_columns_avx2<1> : pairs == 2 ? add_columns_avx2<2> : add_columns_avx2<0>;
    return pairs == 1 ? add_columns_sse2<1> : pairs == 2 ? add_columns_sse2<2> : add_columns_sse2<0>;
}

QImage shrink(const QImage &source, const QSize &size, bool avx2)
{
    QImage result(size, QImage::Format_RGB32);
    if (result.isNull())
        return result;
    const Spans rows = area_spans(source.height(), size.height(), ROW_WEIGHT_BITS);
    const Spans columns = area_spans(source.width(), size.width(), COLUMN_WEIGHT_BITS);
    const ColumnPlan plan = column_plan(columns);
    // Padding for the zero-weighted pairs past the last column.
    std::vector<int16_t> sum(size_t(source.width() + 2 * plan.pairs_per_pixel) * 4);
    const RowGroupPass *rows_pass = row_group_passes(avx2);
    const ColumnPass columns_pass = column_pass(plan.pairs_per_pixel, avx2);
    for (int y = 0; y < size.height(); ++y) {
        add_rows(source, rows, y, rows_pass, sum.data());
        columns_pass(sum, plan, result.scanLine(y));
    }
    return result;
}

} // namespace
#endif

QImage scale_to_fit(const QImage &frame, const QSize &area)
{
    return scale_to_fit(frame, area, ScalerIsa::Avx2);
}

QImage scale_to_fit(const QImage &frame, const QSize &area, ScalerIsa isa)
{
    if (frame.isNull() || area.isEmpty())
        return QImage();
#if defined(__SSE2__)
    const QSize size = frame.size().scaled(area, Qt::KeepAspectRatio);
    const bool shrinks = size.width() < frame.width() && size.height() < frame.height() && !size.isEmpty();
    const bool avx2 = isa == ScalerIsa::Avx2 && __builtin_cpu_supports("avx2");
    if (shrinks && frame.format() == QImage::Format_RGB32)
        return shrink(frame, size, avx2);
    if (shrinks && frame.format() == QImage::Format_RGB888)
        return shrink(frame.convertToFormat(QImage::Format_RGB32), size, avx2);
#else
    (void)isa;
#endif
    return frame.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
