#include "LogText.h"

#include <QMessageLogContext>
#include <algorithm>

QString spaced_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    const size_t n = std::min(len, max_bytes);
    text.reserve(int(n * 3));
    for (size_t i = 0; i < n; ++i) {
        text += QLatin1Char(digits[data[i] >> 4]);
        text += QLatin1Char(digits[data[i] & 0x0f]);
        text += QLatin1Char(' ');
    }
    return text;
}

QByteArray compact_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min(len, max_bytes))).toHex();
}

DebugLine::~DebugLine()
{
    const QString message(reinterpret_cast<const QChar *>(text_.constData()), text_.size());
    qt_message_output(QtDebugMsg, QMessageLogContext(file_, line_, function_, "default"), message);
}
