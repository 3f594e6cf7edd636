// The video area's scaling against Qt's smooth scaling of a screen pixmap (what the
// window did before), on frames decoded from real JPEG bytes: same size, and the same
// picture to the eye (PSNR of at least 40 dB), and the same to the bit on either
// instruction set; where the fast path does not apply, exactly Qt's result.

#include "FrameScaler.h"
#include "testsupport.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QtTest>
#include <cmath>

namespace {

// A frame with what camera pictures hold: smooth gradients, hard edges, thin lines, text
// and fine noise, through a JPEG encoder and decoder as the platform's frames are.
QImage camera_like_frame(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(30, 90, 200));
    sky.setColorAt(1, QColor(240, 200, 120));
    painter.fillRect(image.rect(), sky);
    painter.setPen(QPen(Qt::black, 1));
    for (int x = 0; x < width; x += 7)
        painter.drawLine(x, height / 2, x + height / 3, height);
    painter.fillRect(width / 5, height / 5, width / 4, height / 4, QColor(250, 30, 20));
    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("Sans"), std::max(6, height / 20)));
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("VARELON 1234567890"));
    painter.end();
    QRandomGenerator noise(7);
    for (int y = 0; y < height; y += 2) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width / 3; ++x)
            line[x] = qRgb(int(noise.bounded(256)), int(noise.bounded(256)), int(noise.bounded(256)));
    }
    QImage decoded;
    decoded.loadFromData(testsupport::encode_image(image, "JPEG", 85), "JPEG");
    return decoded.convertToFormat(format);
}

double psnr(const QImage &a, const QImage &b)
{
    double squared = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int dr = qRed(pa[x]) - qRed(pb[x]);
            const int dg = qGreen(pa[x]) - qGreen(pb[x]);
            const int db = qBlue(pa[x]) - qBlue(pb[x]);
            squared += dr * dr + dg * dg + db * db;
        }
    }
    const double mean = squared / (3.0 * a.width() * a.height());
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// How the window used to show a frame: as a screen pixmap, scaled smoothly.
QImage qt_smooth(const QImage &frame, const QSize &area)
{
    return QPixmap::fromImage(frame).scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
}

} // namespace

class TestFrameScaler : public QObject {
    Q_OBJECT
private slots:
    void shrinks_like_qt_data();
    void shrinks_like_qt();
    void other_cases_are_qts_data();
    void other_cases_are_qts();
};

void TestFrameScaler::shrinks_like_qt_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<int>("format");
    QTest::addColumn<QSize>("area");
    QTest::newRow("1080p JPEG into the window's video area") << QSize(1920, 1080) << int(QImage::Format_RGB32) << QSize(1238, 541);
    QTest::newRow("1080p to a third") << QSize(1920, 1080) << int(QImage::Format_RGB32) << QSize(640, 480);
    QTest::newRow("720p JPEG, three quarters") << QSize(1280, 720) << int(QImage::Format_RGB32) << QSize(1238, 541);
    QTest::newRow("720p YUYV (RGB888)") << QSize(1280, 720) << int(QImage::Format_RGB888) << QSize(1238, 541);
    QTest::newRow("480p, width limits") << QSize(640, 480) << int(QImage::Format_RGB32) << QSize(500, 900);
    QTest::newRow("odd sizes, row not a multiple of 16 bytes") << QSize(1001, 777) << int(QImage::Format_RGB32) << QSize(333, 251);
    QTest::newRow("one pixel less") << QSize(641, 481) << int(QImage::Format_RGB32) << QSize(640, 480);
    QTest::newRow("thumbnail, 30 source pixels per output pixel") << QSize(1920, 1080) << int(QImage::Format_RGB32) << QSize(64, 36);
    QTest::newRow("a column of pixels") << QSize(3, 1000) << int(QImage::Format_RGB32) << QSize(1, 200);
}

void TestFrameScaler::shrinks_like_qt()
{
    QFETCH(QSize, frame);
    QFETCH(int, format);
    QFETCH(QSize, area);
    const QImage image = camera_like_frame(frame.width(), frame.height(), QImage::Format(format));
    QVERIFY(!image.isNull());

    const QImage ours = scale_to_fit(image, area);
    const QImage qts = qt_smooth(image, area);
    QCOMPARE(ours.size(), qts.size());
    QCOMPARE(ours.format(), QImage::Format_RGB32);
    const double db = psnr(ours, qts);
    qInfo("PSNR %.1f dB", db);
    QVERIFY2(db >= 40, qPrintable(QString::number(db)));
    // Whichever instruction set the processor offers, the picture is the same to the bit
    // (on a processor without AVX2 both calls take the SSE2 path).
    QCOMPARE(scale_to_fit(image, area, ScalerIsa::Sse2), ours);
    QCOMPARE(scale_to_fit(image, area, ScalerIsa::Avx2), ours);
    // An opaque frame stays opaque.
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            QCOMPARE(qAlpha(ours.pixel(x, y)), 255);
}

void TestFrameScaler::other_cases_are_qts_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<int>("format");
    QTest::addColumn<QSize>("area");
    QTest::newRow("larger area: enlarged") << QSize(640, 480) << int(QImage::Format_RGB32) << QSize(1238, 541);
    QTest::newRow("exact fit: unchanged") << QSize(962, 541) << int(QImage::Format_RGB32) << QSize(1238, 541);
    QTest::newRow("grayscale") << QSize(1280, 720) << int(QImage::Format_Grayscale8) << QSize(1238, 541);
    QTest::newRow("with alpha") << QSize(1280, 720) << int(QImage::Format_ARGB32) << QSize(1238, 541);
}

void TestFrameScaler::other_cases_are_qts()
{
    QFETCH(QSize, frame);
    QFETCH(int, format);
    QFETCH(QSize, area);
    const QImage image = camera_like_frame(frame.width(), frame.height(), QImage::Format(format));
    QCOMPARE(scale_to_fit(image, area), image.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QTEST_MAIN(TestFrameScaler)
#include "tst_framescaler.moc"
