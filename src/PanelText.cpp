/*
 * Makes platform-supplied text fit a fixed information panel: visible_text turns code points that
 * change layout into printable escapes, hold_device_panel fixes the label's height and caps its
 * width, and fitted_lines elides each line to that cap. fitted_lines reads the label's maximum
 * width, so hold_device_panel must run on the label first or no line is shortened.
 */
#include "PanelText.h"

#include "protocol.h"

#include <QFontMetrics>
#include <QStringList>
#include <algorithm>

namespace {

bool acts_on_layout(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escape(char32_t c)
{
    switch (c) {
    case U'\n':
        return QStringLiteral("\\n");
    case U'\r':
        return QStringLiteral("\\r");
    case U'\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    const auto hex = [c](const char *prefix, int digits) {
        return QLatin1String(prefix) + QString::number(uint(c), 16).rightJustified(digits, QLatin1Char('0'));
    };
    if (c <= 0xFF)
        return hex("\\x", 2);
    return c <= 0xFFFF ? hex("\\u", 4) : hex("\\U", 8);
}

} // namespace

QString visible_text(const QString &text)
{
    const QList<uint> code_points = text.toUcs4();
    // Text with nothing to escape is returned as it came, without rebuilding it code point by code
    // point.
    if (std::none_of(code_points.begin(), code_points.end(), [](uint c) { return acts_on_layout(c); }))
        return text;
    QString shown;
    for (const uint c : code_points) {
        if (acts_on_layout(c))
            shown += escape(c);
        else
            shown += QStringView(QChar::fromUcs4(c));
    }
    return shown;
}

void hold_device_panel(QLabel *label)
{
    label->setTextFormat(Qt::PlainText);
    label->setFixedHeight(label->sizeHint().height());
    // One '0' per byte of the name and path fields, the widest line a full-length record can
    // produce.
    const QString widest_line = QStringLiteral("设备: ")
        + QString(int(sizeof(DeviceInfoPacket::device_name)), QLatin1Char('0')) + QStringLiteral(" (")
        + QString(int(sizeof(DeviceInfoPacket::device_path)), QLatin1Char('0')) + QLatin1Char(')');
    label->setMaximumWidth(label->fontMetrics().horizontalAdvance(widest_line));
}

QString fitted_lines(const QString &text, const QLabel &label)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = label.fontMetrics().elidedText(line, Qt::ElideMiddle, label.maximumWidth());
    return lines.join(QLatin1Char('\n'));
}
