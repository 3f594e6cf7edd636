// The intake's fast debug lines must read exactly as QDebug writes the same items: both
// are written to the same log, and the lines are part of what the station shows.

#include "LogText.h"

#include <QDebug>
#include <QtTest>

namespace {

QString last_line;

void keep_line(QtMsgType, const QMessageLogContext &, const QString &text)
{
    last_line = text;
}

// The same items written by QDebug, as its message handler receives them.
template <typename Write>
QString through_qdebug(Write write)
{
    const QtMessageHandler previous = qInstallMessageHandler(keep_line);
    write(qDebug());
    qInstallMessageHandler(previous);
    return last_line;
}

template <typename Write>
QString through_debug_line(Write write)
{
    const QtMessageHandler previous = qInstallMessageHandler(keep_line);
    write(DEBUG_LINE);
    qInstallMessageHandler(previous);
    return last_line;
}

} // namespace

class TestLogText : public QObject {
    Q_OBJECT

private slots:
    void matches_qdebug_data();
    void matches_qdebug();
    void index_list_reads_as_its_text();
    void handler_may_keep_the_line();
};

using Items = std::function<QString(bool)>;
Q_DECLARE_METATYPE(Items)

// Each row writes its items both ways; `fast` picks DebugLine.
void TestLogText::matches_qdebug_data()
{
    QTest::addColumn<Items>("items");
    const auto row = [](const char *name, auto write) {
        QTest::newRow(name) << Items([write](bool fast) {
            return fast ? through_debug_line([&](DebugLine &&line) { write(line); })
                        : through_qdebug([&](QDebug &&line) { write(line); });
        });
    };
    row("text and numbers", [](auto &line) {
        line << u"帧" << uint32_t(4294967295u) << u"接收进度:" << size_t(0) << u"/" << uint16_t(65535)
             << u"缺少分片:" << -12;
    });
    row("quoted text", [](auto &line) { line << u"前16字节(hex):" << spaced_hex(reinterpret_cast<const uint8_t *>("\xff\xd8\x00\x10"), 4, 16); });
    row("empty quoted text", [](auto &line) { line << u"分片索引:" << QString(); });
    // A frame's list of chunk indices runs to thousands of characters.
    row("long line", [](auto &line) {
        line << u"分片索引:" << QString(3000, QLatin1Char('7')) << 12345 << QString(600, QLatin1Char('1')) << 6;
    });
    row("named image format", [](auto &line) { line << u"格式:" << QImage::Format_RGB32 << u"准备发出"; });
    row("other image format", [](auto &line) { line << u"格式:" << QImage::Format_RGB888; });
    row("unnamed image format", [](auto &line) { line << u"格式:" << QImage::Format(250); });
}

void TestLogText::matches_qdebug()
{
    QFETCH(Items, items);
    QCOMPARE(items(true), items(false));
}

// Every digit count of a chunk index, as the merge line lists them.
void TestLogText::index_list_reads_as_its_text()
{
    const std::vector<uint16_t> indices{0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535};
    IndexList list(indices.size());
    for (const uint16_t index : indices)
        list.add(index);
    const QString text("0 9 10 99 100 999 1000 9999 10000 65535 ");
    QCOMPARE(through_debug_line([&](DebugLine &&line) { line << u"分片索引:" << list; }),
             through_qdebug([&](QDebug &&line) { line << "分片索引:" << text; }));
}

// The message string is reused from line to line; a handler that keeps the text of a
// line keeps that text, whatever is written after it.
void TestLogText::handler_may_keep_the_line()
{
    const QString first = through_debug_line([](DebugLine &&line) { line << u"帧" << 1; });
    const QString second = through_debug_line([](DebugLine &&line) { line << u"帧" << 22222; });
    QCOMPARE(first, QString("帧 1"));
    QCOMPARE(second, QString("帧 22222"));
}

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"
