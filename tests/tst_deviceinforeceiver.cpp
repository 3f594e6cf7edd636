/*
 * Tests a UDP receiver that turns 132-byte big-endian device answers into DeviceInfo records and
 * sends a two-byte request. Each test binds the receiver to a fresh port from free_udp_port and
 * talks to it over loopback through plain QUdpSocket senders and listeners, waiting on the event
 * loop with QTRY macros. Answer builds datagrams field by field. typical_answer and typical_info
 * give a matching datagram and record, and data rows change one field of each. The decode test
 * sends each datagram ahead of a marker answer, so the marker's arrival shows the first datagram
 * was handled; other tests cover requests, bursts, bind failure, repeated start and port release.
 */
#include "DeviceInfoReceiver.h"
#include "testsupport.h"

#include <QNetworkDatagram>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <vector>

using testsupport::bits_of;
using testsupport::float_from_bits;
using testsupport::free_udp_port;

namespace {

// Where the platform puts each field of its 132-byte answer.
constexpr int AT_MAGIC = 0;
// Each field runs up to the next offset: for example, the sequence takes bytes 2 to 5, the device
// path 32 bytes (18 to 49), the name 64 bytes (50 to 113), and the CRC the last two bytes.
constexpr int AT_SEQUENCE = 2;
constexpr int AT_WIDTH = 6;
constexpr int AT_HEIGHT = 8;
constexpr int AT_FRAMERATE = 10;
constexpr int AT_PIXEL_FORMAT = 14;
constexpr int AT_DEVICE_PATH = 18;
constexpr int AT_DEVICE_NAME = 50;
constexpr int AT_CURRENT_FPS = 114;
constexpr int AT_TOTAL_FRAMES = 118;
constexpr int AT_TIMESTAMP = 122;
constexpr int AT_CRC = 130;
constexpr int ANSWER_SIZE = 132;

// Written into the typical answer's 8-byte timestamp and expected back as this many milliseconds
// in local time.
constexpr qint64 TYPICAL_TIME_MS = 1734138307123;

// Lets a listener bind the receiver's own port beside it, so a test can capture what arrives
// there.
const auto SHARED = QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint;
// The receiver's request; it differs from the answer magic only in its second byte and is too
// short to pass as an answer.
const QByteArray REQUEST("\xAA\x57", 2);

// An answer written byte by byte, big-endian, the way the platform sends it.
class Answer {
public:
    // Every byte except the magic starts at zero, so unset numbers read as zero and unset text
    // fields as empty.
    Answer() : bytes_(ANSWER_SIZE, '\0') { put(AT_MAGIC, {0xAA, 0x56}); }

    // Copies raw bytes in order, for float and fourcc fields whose exact bit patterns matter.
    Answer &put(int offset, std::initializer_list<int> values)
    {
        for (int v : values)
            bytes_[offset++] = char(v);
        return *this;
    }
    Answer &put_be(int offset, uint64_t value, int width)
    {
        // Writes the lowest byte last, so put_be(AT_WIDTH, 1920, 2) stores 0x07 at offset 6 and
        // 0x80 at offset 7; bits above width bytes are dropped.
        for (int i = width - 1; i >= 0; --i, value >>= 8)
            bytes_[offset + i] = char(value & 0xFF);
        return *this;
    }
    Answer &put_text(int offset, const QByteArray &text)
    {
        // Overwrites only text.size() bytes and pads nothing, so older bytes behind a shorter text
        // remain; rows add a zero byte where the text must end.
        bytes_.replace(offset, text.size(), text);
        return *this;
    }
    Answer &fill(int from, char byte)
    {
        // Sets every byte from `from` to the end while keeping the answer at ANSWER_SIZE bytes.
        bytes_.replace(from, ANSWER_SIZE - from, QByteArray(ANSWER_SIZE - from, byte));
        return *this;
    }
    QByteArray bytes() const { return bytes_; }

private:
    QByteArray bytes_;
};

Answer typical_answer()
{
    Answer answer;
    // 0x41F00000 and 0x41C80000 are the IEEE-754 floats 30 and 25, and the pixel-format bytes read
    // last to first spell YUYV. Sequence and CRC have no DeviceInfo field, yet this answer is
    // expected to be accepted.
    answer.put_be(AT_SEQUENCE, 0xDEADBEEF, 4)
        .put_be(AT_WIDTH, 1920, 2)
        .put_be(AT_HEIGHT, 1080, 2)
        .put(AT_FRAMERATE, {0x41, 0xF0, 0x00, 0x00})
        .put(AT_PIXEL_FORMAT, {0x56, 0x59, 0x55, 0x59})
        .put_text(AT_DEVICE_PATH, "/dev/video0")
        .put_text(AT_DEVICE_NAME, "USB Camera")
        .put(AT_CURRENT_FPS, {0x41, 0xC8, 0x00, 0x00})
        .put_be(AT_TOTAL_FRAMES, 12345678, 4)
        .put_be(AT_TIMESTAMP, TYPICAL_TIME_MS, 8)
        .put_be(AT_CRC, 0xBEEF, 2);
    return answer;
}

DeviceInfo typical_info()
{
    DeviceInfo info;
    info.width = 1920;
    info.height = 1080;
    info.framerate = 30.0f;
    info.pixelFormat = QStringLiteral("YUYV");
    info.devicePath = QStringLiteral("/dev/video0");
    info.deviceName = QStringLiteral("USB Camera");
    info.currentFps = 25.0f;
    info.totalFrames = 12345678;
    info.timestamp = QDateTime::fromMSecsSinceEpoch(TYPICAL_TIME_MS, Qt::LocalTime);
    return info;
}

// Floats are compared by bit pattern because a NaN never equals itself; this way the NaN rows can
// match, and every bit counts. The timestamp must be local time and the same instant.
void compare_info(const DeviceInfo &actual, const DeviceInfo &expected)
{
    QCOMPARE(actual.width, expected.width);
    QCOMPARE(actual.height, expected.height);
    QCOMPARE(bits_of(actual.framerate), bits_of(expected.framerate));
    QCOMPARE(actual.pixelFormat, expected.pixelFormat);
    QCOMPARE(actual.devicePath, expected.devicePath);
    QCOMPARE(actual.deviceName, expected.deviceName);
    QCOMPARE(bits_of(actual.currentFps), bits_of(expected.currentFps));
    QCOMPARE(actual.totalFrames, expected.totalFrames);
    QCOMPARE(actual.timestamp.timeSpec(), Qt::LocalTime);
    QCOMPARE(actual.timestamp.toMSecsSinceEpoch(), expected.timestamp.toMSecsSinceEpoch());
}

// True when no socket holds the port any more: a bind without sharing would fail otherwise.
bool port_is_free(quint16 port)
{
    QUdpSocket probe;
    // A bind without sharing succeeds only when no socket holds the port; the probe closes again
    // on return.
    return probe.bind(QHostAddress::AnyIPv4, port, QUdpSocket::DefaultForPlatform);
}

} // namespace

class DeviceInfoReceiverTest : public QObject {
    Q_OBJECT

private slots:
    void record_type_is_registered();
    void decodes_answers_data();
    void decodes_answers();
    void sends_request_data();
    void sends_request();
    void sends_nothing_without_socket_data();
    void sends_nothing_without_socket();
    void burst_longer_than_a_slice();
    void bind_failure();
    void start_twice_keeps_one_socket();
    void releases_port_data();
    void releases_port();
};

void DeviceInfoReceiverTest::record_type_is_registered()
{
    DeviceInfoReceiver receiver;
    // The receiver is built first, so the name is expected to be registered by then; QFETCH,
    // queued signals and QSignalSpy values of DeviceInfo all need the meta type.
    QCOMPARE(QMetaType::fromName("DeviceInfo"), QMetaType::fromType<DeviceInfo>());
}

void DeviceInfoReceiverTest::decodes_answers_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<DeviceInfo>("expected");

    // Accepted rows expect exactly this record; dropped rows carry a default DeviceInfo that is
    // never compared.
    const auto accepted = [](const char *name, const Answer &answer, const DeviceInfo &expected) {
        QTest::newRow(name) << answer.bytes() << true << expected;
    };
    const auto dropped = [](const char *name, const QByteArray &datagram) {
        QTest::newRow(name) << datagram << false << DeviceInfo();
    };

    accepted("typical answer", typical_answer(), typical_info());

    DeviceInfo info = typical_info();
    info.framerate = 25.0f;
    info.currentFps = 29.97f;
    // 0x41C80000 is 25 and 0x41EFC28F the float nearest 29.97, the reverse of the typical values.
    accepted("framerate bytes",
             typical_answer().put(AT_FRAMERATE, {0x41, 0xC8, 0x00, 0x00}).put(AT_CURRENT_FPS, {0x41, 0xEF, 0xC2, 0x8F}),
             info);

    info = typical_info();
    // A quiet NaN and negative infinity must come through unchanged, neither rejected nor clamped.
    info.framerate = float_from_bits(0x7FC00000);
    info.currentFps = float_from_bits(0xFF800000);
    accepted("not-a-number and infinite floats",
             typical_answer().put(AT_FRAMERATE, {0x7F, 0xC0, 0x00, 0x00}).put(AT_CURRENT_FPS, {0xFF, 0x80, 0x00, 0x00}),
             info);

    // The fourcc is read as a big-endian 32-bit value whose lowest byte is the first character, up
    // to a zero byte: {0x41, 0x00, 0x42, 0x43} yields C, then B, then stops. Bytes above 0x7F map
    // to Latin-1.
    const struct {
        const char *name;
        std::initializer_list<int> bytes;
        QString text;
    } fourccs[] = {
        {"fourcc zero", {0x00, 0x00, 0x00, 0x00}, QString()},
        {"fourcc single character", {0x00, 0x00, 0x00, 0x41}, QStringLiteral("A")},
        {"fourcc ends at a zero byte", {0x41, 0x00, 0x42, 0x43}, QStringLiteral("CB")},
        {"fourcc unprintable bytes", {0x01, 0x7F, 0x80, 0xFF}, QString::fromLatin1("\xFF\x80\x7F\x01", 4)},
    };
    for (const auto &fourcc : fourccs) {
        info = typical_info();
        info.pixelFormat = fourcc.text;
        accepted(fourcc.name, typical_answer().put(AT_PIXEL_FORMAT, fourcc.bytes), info);
    }

    // The fields' neighbours hold non-zero bytes, so reading past a field would show.
    info = typical_info();
    // 32 and 64 characters fill both fields without a terminating zero.
    info.devicePath = QString(32, QLatin1Char('p'));
    info.deviceName = QString(64, QLatin1Char('n'));
    accepted("text fields full width",
             typical_answer().put_text(AT_DEVICE_PATH, QByteArray(32, 'p')).put_text(AT_DEVICE_NAME, QByteArray(64, 'n')),
             info);

    info = typical_info();
    info.devicePath.clear();
    info.deviceName.clear();
    // A leading zero ends the text at once, so the older bytes after it must not show.
    accepted("text fields empty",
             typical_answer()
                 .put_text(AT_DEVICE_PATH, QByteArray("\0/dev/video9", 12))
                 .put_text(AT_DEVICE_NAME, QByteArray("\0old name", 9)),
             info);

    const QByteArray chinese_utf8 = QStringLiteral(u"摄像头").toUtf8();
    info = typical_info();
    info.devicePath = QStringLiteral(u"摄像头");
    info.deviceName = QStringLiteral(u"  Caméra 2  ");
    // The nine UTF-8 bytes are shorter than the old path, hence the zero after them. Spaces at
    // both ends are kept rather than trimmed, and the lone 0xE9 becomes é.
    accepted("UTF-8 text, a lone Latin-1 byte and spaces",
             typical_answer().put_text(AT_DEVICE_PATH, chinese_utf8 + '\0').put_text(AT_DEVICE_NAME, "  Cam\xE9ra 2  "),
             info);

    // Well-formed UTF-8 sequences are read as their characters, every other byte as Latin-1.
    const QByteArray she = QStringLiteral(u"摄").toUtf8();
    // Overlong forms, encoded surrogates and values past U+10FFFF are not well-formed, so each of
    // their bytes becomes Latin-1. A byte order mark stays in the text as U+FEFF.
    const struct {
        const char *name;
        QByteArray bytes;
        QString text;
    } names[] = {
        {"name UTF-8 cut short by the field's end", she.repeated(21) + '\xE6',
         QStringLiteral(u"摄").repeated(21) + QChar(0xE6)},
        {"name mixing UTF-8 and Latin-1", she + "\xE9" + she, QStringLiteral(u"摄é摄")},
        {"name with a four-byte sequence", "cam \xF0\x9F\x98\x80", QStringLiteral(u"cam 😀")},
        {"name with a stray continuation byte", "a\x80z", QStringLiteral(u"a\u0080z")},
        {"name with an overlong form", "\xC0\xAF", QStringLiteral(u"À¯")},
        {"name with an encoded surrogate", "\xED\xA0\x80", QStringLiteral(u"í\u00A0\u0080")},
        {"name past U+10FFFF", "\xF4\x90\x80\x80", QStringLiteral(u"ô\u0090\u0080\u0080")},
        {"name with a byte order mark", "\xEF\xBB\xBF" "cam", QStringLiteral(u"\uFEFFcam")},
    };
    for (const auto &name : names) {
        info = typical_info();
        info.deviceName = name.text;
        // Padding to 64 bytes clears all of the old name. In the first row 21 three-byte
        // characters fill 63 bytes, so the last lead byte has no room for its continuation and
        // must read as U+00E6.
        accepted(name.name, typical_answer().put_text(AT_DEVICE_NAME, name.bytes.leftJustified(64, '\0')), info);
    }

    info = typical_info();
    // The epoch itself is still expected as a valid local-time date.
    info.timestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime);
    accepted("timestamp 0", typical_answer().put_be(AT_TIMESTAMP, 0, 8), info);

    info.width = 0xFFFF;
    info.height = 0xFFFF;
    info.framerate = float_from_bits(0xFFFFFFFF);
    info.pixelFormat = QString(4, QChar(0xFF));
    info.devicePath = QString(32, QChar(0xFF));
    info.deviceName = QString(64, QChar(0xFF));
    info.currentFps = float_from_bits(0xFFFFFFFF);
    info.totalFrames = 0xFFFFFFFF;
    info.timestamp = QDateTime::fromMSecsSinceEpoch(-1, Qt::LocalTime);
    // All 0xFF bytes give the largest unsigned sizes and frame count, floats with every bit set,
    // U+00FF characters with no terminator in every text field, and, read as a signed 8-byte
    // value, a timestamp of -1 ms.
    accepted("every byte after the magic 0xFF", Answer().fill(AT_SEQUENCE, '\xFF'), info);

    // Bytes past the first 132 are expected to be ignored, not to cause a drop.
    QTest::newRow("1000-byte datagram") << typical_answer().bytes() + QByteArray(1000 - ANSWER_SIZE, '\xFF') << true
                                        << typical_info();

    // Dropped: one byte short, magic bytes swapped, the two-byte request and an empty datagram.
    dropped("131 bytes", typical_answer().bytes().left(ANSWER_SIZE - 1));
    dropped("swapped magic", typical_answer().put(AT_MAGIC, {0x56, 0xAA}).bytes());
    dropped("the station's own request", REQUEST);
    dropped("empty datagram", QByteArray());
}

// Each datagram is followed by a known answer from the same sender; once that one
// has arrived, whatever the first datagram produced has arrived before it.
void DeviceInfoReceiverTest::decodes_answers()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    QFETCH(DeviceInfo, expected);

    // A fresh port per row keeps one row's datagrams away from the next.
    const quint16 port = free_udp_port();
    DeviceInfoReceiver receiver(nullptr, port);
    QVERIFY(receiver.start());

    // Queued, so each record is checked as a copy that outlived the receiver's own.
    std::vector<DeviceInfo> received;
    // Declared after received, so it is destroyed first and disconnects the lambda before the
    // vector goes away.
    QObject context;
    connect(&receiver, &DeviceInfoReceiver::deviceInfoReceived, &context,
            [&received](const DeviceInfo &info) { received.push_back(info); }, Qt::QueuedConnection);

    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, port), qint64(datagram.size()));
    // The 7-byte text includes a zero, so the name reads "marker" rather than "markermera" from
    // the rest of "USB Camera".
    const QByteArray marker = typical_answer().put_text(AT_DEVICE_NAME, QByteArray("marker", 7)).bytes();
    sender.writeDatagram(marker, QHostAddress::LocalHost, port);

    QTRY_VERIFY(!received.empty() && received.back().deviceName == QLatin1String("marker"));
    // A dropped datagram leaves only the marker's record; an accepted one comes first, ahead of
    // the marker's.
    QCOMPARE(received.size(), accepted ? size_t(2) : size_t(1));
    if (accepted)
        compare_info(received.front(), expected);
}

void DeviceInfoReceiverTest::sends_request_data()
{
    QTest::addColumn<QHostAddress>("target");
    QTest::addColumn<QHostAddress>("listener");

    QTest::newRow("unicast") << QHostAddress(QHostAddress::LocalHost) << QHostAddress(QHostAddress::LocalHost);
    // The loopback network's broadcast address: refused unless the socket may broadcast.
    QTest::newRow("broadcast") << QHostAddress(QStringLiteral("127.255.255.255"))
                               << QHostAddress(QHostAddress::AnyIPv4);
}

void DeviceInfoReceiverTest::sends_request()
{
    QFETCH(QHostAddress, target);
    QFETCH(QHostAddress, listener);

    const quint16 port = free_udp_port();
    DeviceInfoReceiver receiver(nullptr, port);
    QVERIFY(receiver.start());
    QUdpSocket capture;
    // Bound with sharing on the receiver's own port, so the capture also sees the request the
    // receiver sends to that port.
    QVERIFY(capture.bind(listener, port, SHARED));

    receiver.request_info(target);

    QTRY_VERIFY(capture.hasPendingDatagrams());
    const QNetworkDatagram request = capture.receiveDatagram();
    QCOMPARE(request.data(), REQUEST);
    // The request must leave from the receiver's bound socket, so its source port is the listening
    // port.
    QCOMPARE(request.senderPort(), int(port));
}

void DeviceInfoReceiverTest::sends_nothing_without_socket_data()
{
    QTest::addColumn<bool>("after_stop");

    QTest::newRow("before start") << false;
    QTest::newRow("after stop") << true;
}

void DeviceInfoReceiverTest::sends_nothing_without_socket()
{
    QFETCH(bool, after_stop);

    const quint16 port = free_udp_port();
    QUdpSocket capture;
    // Bound before the receiver exists, so the capture holds the port in both rows.
    QVERIFY(capture.bind(QHostAddress::LocalHost, port, SHARED));
    DeviceInfoReceiver receiver(nullptr, port);
    if (after_stop) {
        QVERIFY(receiver.start());
        receiver.stop();
    }

    receiver.request_info(QHostAddress::LocalHost);
    QUdpSocket sender;
    sender.writeDatagram(QByteArray("marker"), QHostAddress::LocalHost, port);

    QTRY_VERIFY(capture.hasPendingDatagrams());
    // The marker must be the first datagram captured, which holds only if request_info sent
    // nothing.
    QCOMPARE(capture.receiveDatagram().data(), QByteArray("marker"));
}

// Bursts of answers (each with its number in the frame count) and junk, taken by a slot
// that needs 250 us an answer: every burst takes longer to handle than the receiver may
// read at a stretch, so it lets other timers run in between, and still every answer
// arrives exactly once and in order.
void DeviceInfoReceiverTest::burst_longer_than_a_slice()
{
    // At 250 us each, 80 answers keep the slot busy for at least 20 ms per burst; 20 truncated
    // datagrams (at i = 0, 4, ..., 76) join them.
    constexpr quint32 BURSTS = 3;
    constexpr quint32 ANSWERS_PER_BURST = 80;
    const quint16 port = free_udp_port();
    DeviceInfoReceiver receiver(nullptr, port);
    QVERIFY(receiver.start());
    std::vector<quint32> numbers;
    // Sender and receiver object live in this thread, so the connection is direct and the busy
    // wait holds up the receiver's reading loop.
    connect(&receiver, &DeviceInfoReceiver::deviceInfoReceived, &receiver, [&numbers](const DeviceInfo &info) {
        numbers.push_back(info.totalFrames);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(250);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    // Answers already taken whenever another timer had its turn.
    std::vector<size_t> seen_by_timer;
    QTimer other;
    connect(&other, &QTimer::timeout, &other, [&] { seen_by_timer.push_back(numbers.size()); });
    // With a zero interval it fires whenever control returns to the event loop.
    other.start(0);

    QUdpSocket sender;
    for (quint32 burst = 0; burst < BURSTS; ++burst) {
        for (quint32 i = 0; i < ANSWERS_PER_BURST; ++i) {
            // Numbers run from 0 to 239 across the bursts, so the final loop checks count and
            // order together.
            const quint32 number = burst * ANSWERS_PER_BURST + i;
            sender.writeDatagram(typical_answer().put_be(AT_TOTAL_FRAMES, number, 4).bytes(), QHostAddress::LocalHost,
                                 port);
            if (i % 4 == 0)
                sender.writeDatagram(typical_answer().bytes().left(ANSWER_SIZE - 1), QHostAddress::LocalHost, port);
        }
        const size_t burst_end = size_t(burst + 1) * ANSWERS_PER_BURST;
        QTRY_COMPARE(numbers.size(), burst_end);
        // The timer must have seen a count strictly inside the burst, for example between 80 and
        // 160 for the second one, which proves the receiver yielded mid-burst.
        QVERIFY2(std::any_of(seen_by_timer.begin(), seen_by_timer.end(),
                             [&](size_t seen) { return seen > burst_end - ANSWERS_PER_BURST && seen < burst_end; }),
                 "no other timer ran while the burst was read");
    }
    for (quint32 i = 0; i < numbers.size(); ++i)
        QCOMPARE(numbers[i], i);
}

void DeviceInfoReceiverTest::bind_failure()
{
    const quint16 port = free_udp_port();
    // Bound without sharing, the port refuses the receiver's shared bind.
    QUdpSocket blocker;
    QVERIFY(blocker.bind(QHostAddress::AnyIPv4, port, QUdpSocket::DefaultForPlatform));

    DeviceInfoReceiver receiver(nullptr, port);
    QSignalSpy errors(&receiver, &DeviceInfoReceiver::error);
    // A failed bind makes start return false and emit one error carrying the port and Qt's socket
    // error text.
    QVERIFY(!receiver.start());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("无法绑定端口 %1: The bound address is already in use").arg(port));

    // The unbound socket still hands the request out.
    receiver.request_info(QHostAddress::LocalHost);
    // The blocker holds the port on every IPv4 address, so the request reaches it.
    QTRY_VERIFY(blocker.hasPendingDatagrams());
    QCOMPARE(blocker.receiveDatagram().data(), REQUEST);
}

void DeviceInfoReceiverTest::start_twice_keeps_one_socket()
{
    const quint16 port = free_udp_port();
    DeviceInfoReceiver receiver(nullptr, port);
    QVERIFY(receiver.start());
    QVERIFY(receiver.start());
    // The socket is the receiver's child, so a second start must not add another one.
    QCOMPARE(receiver.findChildren<QUdpSocket *>().size(), 1);

    QSignalSpy answers(&receiver, &DeviceInfoReceiver::deviceInfoReceived);
    QUdpSocket sender;
    sender.writeDatagram(typical_answer().bytes(), QHostAddress::LocalHost, port);
    // One datagram must still give exactly one signal after the second start.
    QTRY_COMPARE(answers.count(), 1);
    compare_info(answers.at(0).at(0).value<DeviceInfo>(), typical_info());
}

void DeviceInfoReceiverTest::releases_port_data()
{
    QTest::addColumn<bool>("destroy");

    QTest::newRow("stop") << false;
    QTest::newRow("destruction") << true;
}

void DeviceInfoReceiverTest::releases_port()
{
    QFETCH(bool, destroy);

    const quint16 port = free_udp_port();
    QObject parent;
    // The receiver has a QObject parent but belongs to the unique_ptr. reset deletes it, and
    // QObject's destructor removes it from parent, so parent never deletes it again.
    auto receiver = std::make_unique<DeviceInfoReceiver>(&parent, port);
    QVERIFY(receiver->start());
    // While the receiver's bind holds the port, the probe's bind without sharing must fail.
    QVERIFY(!port_is_free(port));

    if (destroy)
        receiver.reset();
    else
        receiver->stop();

    QVERIFY(port_is_free(port));
    if (!destroy)
        QVERIFY(receiver->findChildren<QUdpSocket *>().isEmpty());
}

// No GUI application object is created; the .moc include supplies the meta-object code for the
// test class defined in this file.
QTEST_GUILESS_MAIN(DeviceInfoReceiverTest)
#include "tst_deviceinforeceiver.moc"
