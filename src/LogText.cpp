#include "LogText.h"

#include <QMessageLogContext>
#include <QMetaEnum>
#include <algorithm>
#include <string>

QString spaced_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    static const char16_t digits[] = u"0123456789abcdef";
    const size_t n = std::min(len, max_bytes);
    QString text(qsizetype(n * 3), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    for (size_t i = 0; i < n; ++i) {
        *out++ = digits[data[i] >> 4];
        *out++ = digits[data[i] & 0x0f];
        *out++ = u' ';
    }
    return text;
}

QByteArray compact_hex(const uint8_t *data, size_t len, size_t max_bytes)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min(len, max_bytes))).toHex();
}

DebugLine &DebugLine::operator<<(QImage::Format format)
{
    const char *key = QMetaEnum::fromType<QImage::Format>().valueToKey(format);
    // An unnamed value as QDebug writes it: "QImage::Format(42)".
    const std::string name =
        std::string("QImage::") + (key != nullptr ? key : "Format(" + std::to_string(int(format)) + ")");
    std::copy(name.begin(), name.end(), item(qsizetype(name.size())));
    return *this;
}

void DebugLine::grow(qsizetype needed)
{
    capacity_ = std::max(needed, 2 * capacity_);
    std::unique_ptr<char16_t[]> larger(new char16_t[size_t(capacity_)]); // written before it is read
    std::copy_n(data_, size_, larger.get());
    heap_ = std::move(larger);
    data_ = heap_.get();
}

// The message string is kept from line to line on each thread, so that a line costs no
// allocation unless a handler kept a copy of the last one. A handler that writes a line
// of its own while it handles one gets a string of its own.
DebugLine::~DebugLine()
{
    thread_local QString reused;
    thread_local bool in_use = false;
    QString own;
    QString &message = in_use ? own : reused;
    const bool outer = !in_use;
    in_use = true;
    message.resize(size_);
    std::copy_n(data_, size_, reinterpret_cast<char16_t *>(message.data()));
    qt_message_output(QtDebugMsg, QMessageLogContext(file_, line_, function_, "default"), message);
    if (outer)
        in_use = false;
}
