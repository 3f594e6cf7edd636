// The link statistics: what a report carries and when one is due.

#include "LinkStats.h"

#include <QtTest>

class LinkStatsTest : public QObject {
    Q_OBJECT

private slots:
    void report_window_data();
    void report_window();
    void tick_spacing_data();
    void tick_spacing();
};

void LinkStatsTest::report_window_data()
{
    QTest::addColumn<QList<int>>("datagram_sizes");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("kbs");

    QTest::newRow("1023 bytes") << QList<int>{1023} << 0 << 0;
    QTest::newRow("2048 bytes") << QList<int>{1024, 1024} << 0 << 2;
    QTest::newRow("nothing") << QList<int>{} << 0 << 0;
    QTest::newRow("30 frames") << QList<int>{} << 30 << 0;
}

// A report carries the frames and kilobytes since the last one, and starts a new window.
void LinkStatsTest::report_window()
{
    QFETCH(QList<int>, datagram_sizes);
    QFETCH(int, frames);
    QFETCH(int, kbs);
    LinkStats stats;
    stats.last_stats_time = 5000;
    for (int size : datagram_sizes)
        stats.count_datagram(size_t(size));
    for (int i = 0; i < frames; ++i)
        stats.count_frame();
    LinkStats::Report report{};
    QVERIFY(stats.take_report(6000, report));
    QCOMPARE(report.fps, frames);
    QCOMPARE(report.kbs, kbs);
    QVERIFY(stats.take_report(7000, report));
    QCOMPARE(report.fps, 0);
    QCOMPARE(report.kbs, 0);
}

void LinkStatsTest::tick_spacing_data()
{
    QTest::addColumn<int>("gap_ms");
    QTest::addColumn<bool>("reported");

    // Ticks near a second apart, early or late, each report what came since the last
    // report; the count is never scaled, so a late tick carries its longer window.
    QTest::newRow("950 ms, a coarse timer's early tick") << 950 << true;
    QTest::newRow("999 ms") << 999 << true;
    QTest::newRow("1000 ms") << 1000 << true;
    QTest::newRow("1001 ms") << 1001 << true;
    QTest::newRow("1900 ms, a stalled machine") << 1900 << true;
    // Bunched right behind a late tick: not shown as a rate, left to the next report.
    QTest::newRow("400 ms") << 400 << false;
}

// A steady 30 frames a second, 30 kB each second, reported whatever the tick spacing.
void LinkStatsTest::tick_spacing()
{
    QFETCH(int, gap_ms);
    QFETCH(bool, reported);
    LinkStats stats;
    stats.last_stats_time = 10'000;
    const auto stream_second = [&stats] {
        for (int i = 0; i < 30; ++i) {
            stats.count_datagram(1024);
            stats.count_frame();
        }
    };
    stream_second();
    LinkStats::Report report{};
    const uint64_t tick = 10'000 + uint64_t(gap_ms);
    QCOMPARE(stats.take_report(tick, report), reported);
    if (reported) {
        QCOMPARE(report.fps, 30);
        QCOMPARE(report.kbs, 30);
        return;
    }
    stream_second();
    QVERIFY(stats.take_report(tick + 1000, report));
    QCOMPARE(report.fps, 60);
    QCOMPARE(report.kbs, 60);
}

QTEST_GUILESS_MAIN(LinkStatsTest)
#include "tst_linkstats.moc"
