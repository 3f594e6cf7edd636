#ifndef VARELON_LOGTEXT_H
#define VARELON_LOGTEXT_H

// Pieces of the receiver's log lines: hexadecimal previews of payload bytes, and a fast
// writer for the debug lines that the intake writes for every few datagrams.

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>
#include <QtGlobal>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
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
    explicit IndexList(size_t capacity) : text_(capacity * 6, '\0') {}

    void add(uint16_t index)
    {
        end_ = size_t(std::to_chars(text_.data() + end_, text_.data() + text_.size(), index).ptr - text_.data());
        text_[end_++] = ' ';
    }
    QString text() const { return QString::fromLatin1(text_.data(), qsizetype(end_)); }

private:
    std::string text_;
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

    DebugLine &operator<<(const char16_t *literal)
    {
        separate();
        text_.append(literal, qsizetype(std::char_traits<char16_t>::length(literal)));
        return *this;
    }
    DebugLine &operator<<(const QString &text)
    {
        separate();
        text_.append(u'"');
        text_.append(reinterpret_cast<const char16_t *>(text.constData()), text.size());
        text_.append(u'"');
        return *this;
    }
    template <typename Integer, std::enable_if_t<std::is_integral_v<Integer> && (sizeof(Integer) > 1), int> = 0>
    DebugLine &operator<<(Integer value)
    {
        separate();
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        for (const char *digit = digits; digit != end; ++digit)
            text_.append(char16_t(*digit));
        return *this;
    }

private:
    void separate()
    {
        if (!first_)
            text_.append(u' ');
        first_ = false;
    }

    const char *file_;
    int line_;
    const char *function_;
    // Built on the stack; the message string is made once, when the line is complete.
    QVarLengthArray<char16_t, 192> text_;
    bool first_ = true;
};

// Where qDebug() would record the call site.
#define DEBUG_LINE DebugLine(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)

#endif // VARELON_LOGTEXT_H
