#ifndef VARELON_LOGTEXT_H
#define VARELON_LOGTEXT_H

// Pieces of the receiver's log lines: hexadecimal previews of payload bytes, and a fast
// writer for the debug lines that the intake writes for every few datagrams.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// "ff d8 0a " style preview of the first bytes, as the log lines show payloads.
QString spaced_hex(const uint8_t *data, size_t len, size_t max_bytes);

// "ffd80a" style preview of the first bytes.
QByteArray compact_hex(const uint8_t *data, size_t len, size_t max_bytes);

// Chunk indices in decimal, each followed by one space ("0 1 5 "), as the log lines list
// them; written straight into one buffer, because a frame of a few thousand chunks lists
// every one of them.
class IndexList {
public:
    // The text is written before it is read: the buffer is left unfilled.
    explicit IndexList(size_t capacity) : text_(new char16_t[capacity * 6]) {}

    void add(uint16_t index)
    {
        char16_t *out = text_.get() + end_;
        if (index >= 10000)
            *out++ = char16_t(u'0' + index / 10000);
        if (index >= 1000)
            *out++ = char16_t(u'0' + index / 1000 % 10);
        if (index >= 100)
            *out++ = char16_t(u'0' + index / 100 % 10);
        if (index >= 10)
            *out++ = char16_t(u'0' + index / 10 % 10);
        *out++ = char16_t(u'0' + index % 10);
        *out++ = u' ';
        end_ = size_t(out - text_.get());
    }
    const char16_t *data() const { return text_.get(); }
    qsizetype size() const { return qsizetype(end_); }

private:
    std::unique_ptr<char16_t[]> text_;
    size_t end_ = 0;
};

// A debug line laid out as QDebug lays it out (items separated by one space, text objects
// in double quotes) and handed to the message handler the way QDebug hands it over. The
// intake writes such a line for every tenth datagram and a dozen per frame, and QDebug's
// text stream costs several times the formatting itself. Quoted items must be plain
// ASCII without quotes or backslashes (hex digits, indices, spaces), which QDebug writes
// unescaped.
class DebugLine {
public:
    DebugLine(const char *file, int line, const char *function) : file_(file), line_(line), function_(function) {}
    ~DebugLine();
    DebugLine(const DebugLine &) = delete;
    DebugLine &operator=(const DebugLine &) = delete;

    // Literals only: their length is known when the line is compiled.
    template <size_t N>
    DebugLine &operator<<(const char16_t (&literal)[N])
    {
        std::copy_n(literal, N - 1, item(qsizetype(N - 1)));
        return *this;
    }
    DebugLine &operator<<(const QString &text)
    {
        return quoted(reinterpret_cast<const char16_t *>(text.constData()), text.size());
    }
    // As QDebug writes the list's text as a QString.
    DebugLine &operator<<(const IndexList &indices) { return quoted(indices.data(), indices.size()); }
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer> && (sizeof(Integer) > 1), int> = 0>
    DebugLine &operator<<(Integer value)
    {
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        std::copy(static_cast<const char *>(digits), end, item(end - digits));
        return *this;
    }
    // The name QDebug gives the format ("QImage::Format_RGB32").
    DebugLine &operator<<(QImage::Format format);

private:
    static constexpr qsizetype INLINE_CHARS = 256;

    // Room for the next item of `length` characters, after the space that separates it
    // from the item before.
    char16_t *item(qsizetype length)
    {
        const qsizetype space = first_ ? 0 : 1;
        first_ = false;
        if (size_ + space + length > capacity_)
            grow(size_ + space + length);
        char16_t *out = data_ + size_;
        if (space != 0)
            *out++ = u' ';
        size_ += space + length;
        return out;
    }
    void grow(qsizetype needed);
    DebugLine &quoted(const char16_t *text, qsizetype length)
    {
        char16_t *out = item(length + 2);
        *out++ = u'"';
        out = std::copy_n(text, length, out);
        *out = u'"';
        return *this;
    }

    const char *file_;
    int line_;
    const char *function_;
    // The line is built on the stack (on the heap when it is long); the message string is
    // made once, when the line is complete.
    char16_t inline_[INLINE_CHARS];
    std::unique_ptr<char16_t[]> heap_;
    char16_t *data_ = inline_;
    qsizetype size_ = 0;
    qsizetype capacity_ = INLINE_CHARS;
    bool first_ = true;
};

// Where qDebug() would record the call site.
#define DEBUG_LINE DebugLine(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)

#endif // VARELON_LOGTEXT_H
