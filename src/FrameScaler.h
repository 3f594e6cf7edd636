#ifndef FRAMESCALER_H
#define FRAMESCALER_H

#include <QImage>
#include <QSize>

// The frame as the video area shows it: scaled to fit `area` with its aspect ratio kept,
// with smooth filtering. Shrinking an RGB image averages the source pixels each output
// pixel covers, as Qt's smooth scaling does, in a fraction of its time; anything else goes
// to Qt's smooth scaling. A null image for a null frame or an empty area.
QImage scale_to_fit(const QImage &frame, const QSize &area);

// The instruction sets the shrinking runs on: SSE2, which every x86-64 processor has, and
// AVX2, about a quarter faster, taken by the call above where the processor has it. Both
// give the same picture, to the bit. AVX2 asked for on a processor without it is SSE2.
enum class ScalerIsa { Sse2, Avx2 };
QImage scale_to_fit(const QImage &frame, const QSize &area, ScalerIsa isa);

#endif // FRAMESCALER_H
