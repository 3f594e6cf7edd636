/*
 * Reads and writes the recorder's CSV log. parse_line sorts one line into header, comment, frame
 * or malformed, checking each of the six frame fields, and format_line with its two number
 * formatters gives the text the recorder writes. CsvReader streams a file one line at a time,
 * stripping the line feed and counting lines, and count_frame_lines drives it together with
 * parse_line.
 */
#include "CsvLog.h"

#include <QList>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace {

constexpr int FIELD_COUNT = 6;

ParsedLine malformed(const QString &problem)
{
    ParsedLine parsed;
    parsed.problem = problem;
    return parsed;
}

// The recorder's "1734138307.123"; any other real number is read as seconds too.
bool parse_time(const QByteArray &text, qint64 &time_ms)
{
    // Whole seconds of up to 15 digits and exactly three fraction digits; "12.345" gives 12 * 1000
    // + 345 = 12345 ms with no rounding through a double.
    static const QRegularExpression exact(QStringLiteral(R"(^(\d{1,15})\.(\d{3})$)"));
    const QRegularExpressionMatch match = exact.match(QString::fromLatin1(text));
    if (match.hasMatch()) {
        time_ms = match.captured(1).toLongLong() * 1000 + match.captured(2).toLongLong();
        return true;
    }
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // Anything else, such as "12.5", falls back to a double and gives 12500 ms; the 1e14 s bound
    // keeps the product with 1000 inside qint64.
    if (!ok || !std::isfinite(seconds) || std::fabs(seconds) > 1e14)
        return false;
    time_ms = std::llround(seconds * 1000.0);
    return true;
}

// nan, inf and -inf are what the recorder writes for a missing fix; they parse.
bool parse_number(const QByteArray &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

} // namespace

ParsedLine parse_line(const QByteArray &line)
{
    // Tested before the split because the header also has six fields and would otherwise be
    // reported as a bad FrameID.
    if (line == CSV_HEADER) {
        ParsedLine header;
        header.kind = ParsedLine::Kind::Header;
        return header;
    }
    if (line.startsWith("# ")) {
        ParsedLine comment;
        comment.kind = ParsedLine::Kind::Comment;
        return comment;
    }
    // A file name containing a comma yields more than six fields, and the line is malformed.
    const QList<QByteArray> fields = line.split(',');
    if (fields.size() != FIELD_COUNT)
        return malformed(QStringLiteral("expected %1 fields, found %2").arg(FIELD_COUNT).arg(fields.size()));
    ParsedLine parsed;
    FrameLine &f = parsed.frame;
    bool id_ok = false;
    const qulonglong id = fields[0].toULongLong(&id_ok);
    // Printing the number back and comparing rejects spellings the conversion tolerates, such as
    // "007", which reads as 7 but prints as "7".
    if (!id_ok || id > UINT32_MAX || QByteArray::number(id) != fields[0])
        return malformed(QStringLiteral("bad FrameID '%1'").arg(QString::fromUtf8(fields[0])));
    f.frame_id = uint32_t(id);
    if (!parse_time(fields[1], f.time_ms))
        return malformed(QStringLiteral("bad Timestamp '%1'").arg(QString::fromUtf8(fields[1])));
    if (!parse_number(fields[2], f.lat) || !parse_number(fields[3], f.lon) || !parse_number(fields[4], f.alt))
        return malformed(QStringLiteral("bad position '%1'").arg(QString::fromUtf8(fields.mid(2, 3).join(','))));
    f.file = QString::fromUtf8(fields[5]);
    parsed.kind = ParsedLine::Kind::Frame;
    return parsed;
}

QString shortest_number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString csv_timestamp(qint64 time_ms)
{
    return QString::number(double(time_ms) / 1000.0, 'f', 3);
}

QByteArray format_line(const FrameLine &line)
{
    // The integer overload fills %1 alone; the multi-string arg then fills %2 to %6 in one pass,
    // so a '%' in the file name is not taken for a placeholder.
    return QStringLiteral("%1,%2,%3,%4,%5,%6")
        .arg(line.frame_id)
        .arg(csv_timestamp(line.time_ms), shortest_number(line.lat), shortest_number(line.lon), shortest_number(line.alt),
             line.file)
        .toUtf8();
}

CsvReader::CsvReader(const QString &path) : file_(path) {}

bool CsvReader::open(QString &error)
{
    if (file_.open(QIODevice::ReadOnly))
        return true;
    error = QStringLiteral("cannot read %1: %2").arg(file_.fileName(), file_.errorString());
    return false;
}

bool CsvReader::next(QByteArray &line, bool &terminated)
{
    if (file_.atEnd())
        return false;
    line = file_.readLine();
    // An empty read means the end or a read error; either way no line is counted.
    if (line.isEmpty())
        return false;
    ++line_number_;
    terminated = line.endsWith('\n');
    if (terminated)
        line.chop(1);
    return true;
}

int count_frame_lines(const QString &path)
{
    CsvReader reader(path);
    QString error;
    // An unreadable log counts as no frames rather than as an error.
    if (!reader.open(error))
        return 0;
    int count = 0;
    QByteArray line;
    bool terminated = false;
    while (reader.next(line, terminated))
        count += parse_line(line).kind == ParsedLine::Kind::Frame;
    return count;
}
