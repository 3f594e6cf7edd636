#ifndef VARELON_SESSION_JPEGPROBE_H
#define VARELON_SESSION_JPEGPROBE_H

#include <QByteArray>
#include <QSize>
#include <QString>

// A frame's picture size from its JPEG header; empty when the header cannot be read.
QSize jpeg_size(const QByteArray &jpeg);

// Decodes the whole frame and treats every warning of the decoder (a premature end of
// the data, a corrupt entropy segment) as damage. Empty when it decoded cleanly, else
// what the decoder said.
QString jpeg_damage(const QByteArray &jpeg);

#endif // VARELON_SESSION_JPEGPROBE_H
