// The operator window driven the way the platform and the operator drive it: real
// datagrams to 127.0.0.1:9999 / 10000, real clicks and menu entries, real files in a
// temporary working folder, modal boxes answered from a timer.

#include "MainWindow.h"
#include "exiftags.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImageReader>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QString READY = QStringLiteral("就绪，等待数据...");
const QString RECORD_OFF = QStringLiteral("⏺ 开始录制");
const QString RECORD_ON = QStringLiteral("⏹ 停止录制");

// Frames the window has displayed in this process. The window counts frames once for the
// whole program, so every window of this test continues the count of the previous one.
int frames_displayed = 0;

// The window's widgets, found through the group titles the operator reads.
struct Panels {
    QGroupBox *video_group = nullptr;
    QLabel *video = nullptr;
    QLabel *gps = nullptr;
    QLabel *stats = nullptr;
    QLabel *device = nullptr;
    QPushButton *save = nullptr;
    QPushButton *record = nullptr;
    QPushButton *settings = nullptr;
};

QGroupBox *group_titled(const QWidget &window, const QString &title)
{
    for (QGroupBox *group : window.findChildren<QGroupBox *>())
        if (group->title() == title)
            return group;
    return nullptr;
}

Panels panels_of(const QWidget &window)
{
    Panels p;
    const auto label_in = [&](const QString &title) {
        QGroupBox *group = group_titled(window, title);
        return group ? group->findChild<QLabel *>() : nullptr;
    };
    p.video_group = group_titled(window, "实时视频");
    p.video = label_in("实时视频");
    p.gps = label_in("GPS 信息");
    p.stats = label_in("实时统计");
    p.device = label_in("设备信息");
    if (QGroupBox *controls = group_titled(window, "控制")) {
        const auto buttons = controls->findChildren<QPushButton *>();
        p.save = buttons.value(0);
        p.record = buttons.value(1);
        p.settings = buttons.value(2);
    }
    return p;
}

QAction *menu_entry(const QMainWindow &window, const QString &menu, const QString &entry)
{
    for (QAction *menu_action : window.menuBar()->actions()) {
        if (menu_action->text() != menu || !menu_action->menu())
            continue;
        for (QAction *action : menu_action->menu()->actions())
            if (action->text() == entry)
                return action;
    }
    return nullptr;
}

// Every message the status bar shows, in order (clearing is not recorded).
class StatusLog {
public:
    StatusLog() = default;
    explicit StatusLog(QStatusBar *bar) { attach(bar); }
    void attach(QStatusBar *bar)
    {
        QObject::connect(bar, &QStatusBar::messageChanged, &context_, [this](const QString &message) {
            if (!message.isEmpty())
                messages << message;
        });
    }
    QStringList messages;

private:
    QObject context_;
};

// Shows the window and waits until it is on screen.
bool shown(QWidget *window)
{
    window->show();
    return QTest::qWaitForWindowExposed(window);
}

struct BoxSeen {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

// Answers each modal dialog that opens while it lives, from inside the dialog's own event
// loop. Message boxes are recorded and closed with their OK button; other dialogs go to
// on_dialog (or are rejected and counted as unexpected).
class ModalWatcher {
public:
    std::function<void(QMessageBox *)> before_ok;
    std::function<void(QDialog *)> on_dialog;
    QList<BoxSeen> boxes;
    int unexpected_dialogs = 0;

    ModalWatcher()
    {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { answer(); });
        timer_.start(20);
    }

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (modal == answered_) {
            // The answer was refused; close the dialog rather than leave the test hanging.
            ++unexpected_dialogs;
            modal->close();
            return;
        }
        answered_ = modal;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append({box->icon(), box->windowTitle(), box->text(), box->standardButtons()});
            if (before_ok)
                before_ok(box);
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
            return;
        }
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (dialog && on_dialog) {
            on_dialog(dialog);
            return;
        }
        ++unexpected_dialogs;
        modal->close();
    }

    QTimer timer_;
    QPointer<QWidget> answered_;
};

// A 132-byte device information answer, as the platform sends it.
QByteArray device_answer(quint16 width, quint16 height, float framerate, const QByteArray &fourcc,
                         const QByteArray &path, const QByteArray &name, float current_fps,
                         quint32 total_frames)
{
    DeviceRecord record;
    record.sequence = 7;
    record.width = width;
    record.height = height;
    record.framerate = framerate;
    record.pixel_format = fourcc_code(fourcc);
    record.device_path = path;
    record.device_name = name;
    record.current_fps = current_fps;
    record.total_frames = total_frames;
    record.timestamp_ms = 1700000000000;
    return encode_device_record(record);
}

// The camera platform's side of both links.
class Platform {
public:
    void send_frame(const QImage &image, double lat = 0.0, double lon = 0.0, double alt = 0.0)
    {
        testsupport::ChunkFields fields;
        fields.frame_id = next_frame_id_++;
        fields.lat = lat;
        fields.lon = lon;
        fields.alt = alt;
        const QByteArray jpeg = testsupport::encode_image(image, "JPEG");
        testsupport::send_all(socket_, testsupport::make_frame(fields, jpeg, MAX_PAYLOAD_SIZE), VIDEO_PORT);
    }

    void send_device_answer(const QByteArray &answer)
    {
        socket_.writeDatagram(answer, QHostAddress::LocalHost, DEVICE_INFO_PORT);
    }

private:
    QUdpSocket socket_;
    uint32_t next_frame_id_ = 1;
};

QString displayed_text(int frame, QSize size)
{
    return QString("已接收 %1 帧 | 图像: %2x%3").arg(frame).arg(size.width()).arg(size.height());
}

// Sends one frame and waits until the window reports it on the status bar.
bool show_frame(Platform &platform, const StatusLog &status, const QImage &image, double lat = 0.0,
                double lon = 0.0, double alt = 0.0)
{
    const QString expected = displayed_text(frames_displayed + 1, image.size());
    platform.send_frame(image, lat, lon, alt);
    if (!QTest::qWaitFor([&] { return status.messages.contains(expected); })) {
        qWarning() << "waited for" << expected << "; the status bar showed" << status.messages;
        return false;
    }
    ++frames_displayed;
    return true;
}

// The error text a socket of our own gets for the same bind as the window's receivers.
QString bind_error(quint16 port, QAbstractSocket::BindMode mode)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::AnyIPv4, port, mode) ? QString() : probe.errorString();
}

QStringList entries(const QString &folder, const QStringList &filters, QDir::Filters kind)
{
    return QDir(folder).entryList(filters, kind, QDir::Name);
}

QStringList lines_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// A frame line of a session log: number, time, the position the frame came with, file.
// The position is compared loosely: how many digits the recorder writes is its own matter.
bool csv_row_is(const QString &line, int frame, const std::array<double, 3> &position, const QString &file)
{
    const QStringList fields = line.split(',');
    if (fields.size() != 6 || fields[0] != QString::number(frame) || fields[5] != file) {
        qWarning() << "unexpected log line" << line;
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (qAbs(fields[2 + i].toDouble() - position[i]) > 1e-3) {
            qWarning() << "unexpected position in log line" << line;
            return false;
        }
    }
    return true;
}

// The recording state beside the status bar's messages; empty while it is hidden.
QString recording_state(const QMainWindow &window)
{
    const auto *label = window.statusBar()->findChild<QLabel *>("recording_state");
    return label && label->isVisibleTo(&window) ? label->text() : QString();
}

QString saved_state(int frames)
{
    return QString("● 录制中: 已保存 %1 帧").arg(frames);
}

QString failed_state(int frames)
{
    return QString("⚠ 录制失败: 帧未能写入磁盘 (已保存 %1 帧)").arg(frames);
}

bool colour_near(QColor actual, QColor expected)
{
    return qAbs(actual.red() - expected.red()) <= 8 && qAbs(actual.green() - expected.green()) <= 8
        && qAbs(actual.blue() - expected.blue()) <= 8;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fresh_window();
    void frame_fills_video_area_data();
    void frame_fills_video_area();
    void gps_text_data();
    void gps_text();
    void changing_panels_look_as_with_a_plain_label_data();
    void changing_panels_look_as_with_a_plain_label();
    void null_image_is_counted_but_not_shown();
    void statistics_reach_panel();
    void device_info_data();
    void device_info();
    void device_text_is_shown_safely_data();
    void device_text_is_shown_safely();
    void long_device_text_is_elided();
    void device_flood_leaves_window_responsive();
    void recording_sessions();
    void recording_cannot_start();
    void recording_failure_is_shown();
    void save_frame_data();
    void save_frame();
    void message_boxes_data();
    void message_boxes();
    void port_taken_data();
    void port_taken();
    void second_station();
    void exit_closes_window();

private:
    std::optional<QTemporaryDir> workdir_;
    QString previous_cwd_;
};

// Every window creates ./varelon_data in the working folder, so each test gets its own.
void TestMainWindow::init()
{
    workdir_.emplace();
    QVERIFY(workdir_->isValid());
    previous_cwd_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workdir_->path()));
}

void TestMainWindow::cleanup()
{
    QDir::setCurrent(previous_cwd_);
    workdir_.reset();
}

void TestMainWindow::fresh_window()
{
    QTest::ignoreMessage(QtDebugMsg, "信号连接状态 - frameDecoded: true statsUpdated: true");
    MainWindow window;
    const Panels p = panels_of(window);

    QCOMPARE(window.windowTitle(), QString("Varelon 地面站 - 实时视频接收系统"));
    QCOMPARE(window.geometry(), QRect(100, 100, 1280, 800));
    QStringList titles;
    for (QGroupBox *group : window.findChildren<QGroupBox *>())
        titles << group->title();
    QCOMPARE(titles, QStringList({"实时视频", "GPS 信息", "实时统计", "设备信息", "控制"}));

    QVERIFY(p.video && p.gps && p.stats && p.device);
    QCOMPARE(p.video->text(), QString("等待视频数据..."));
    QCOMPARE(p.video->minimumSize(), QSize(640, 480));
    QCOMPARE(p.video->alignment(), Qt::AlignCenter);
    QCOMPARE(p.video->styleSheet(),
             QString("background-color: #000000; color: #888888; border: 2px solid #333333; font-size: 16px;"));
    QCOMPARE(p.video->textFormat(), Qt::PlainText);
    QVERIFY(!p.video->hasScaledContents());
    QCOMPARE(p.gps->text(), QString("纬度: -- \n经度: --\n海拔: --"));
    QCOMPARE(p.stats->text(), QString("FPS: 0\n速率: 0 KB/s\n丢包率: 0%"));
    QCOMPARE(p.device->text(), QString("分辨率: --x--\n帧率: --\n格式: --\n设备: --\n当前FPS: --\n总帧: --"));

    QVERIFY(p.save && p.record && p.settings);
    QCOMPARE(p.save->text(), QString("📸 保存帧"));
    QCOMPARE(p.record->text(), RECORD_OFF);
    QCOMPARE(p.settings->text(), QString("⚙ 设置"));
    QVERIFY(p.record->isCheckable());
    QVERIFY(!p.record->isChecked());

    QStringList menus;
    for (QAction *menu : window.menuBar()->actions())
        menus << menu->text();
    QCOMPARE(menus, QStringList({"文件(&F)", "帮助(&H)"}));
    QVERIFY(menu_entry(window, "文件(&F)", "退出"));
    QVERIFY(menu_entry(window, "帮助(&H)", "关于"));
    QCOMPARE(window.statusBar()->currentMessage(), READY);

    QVERIFY(shown(&window));
    QVERIFY(p.video->width() >= 640 && p.video->height() >= 480);

    // The first report of a link without traffic.
    QTRY_COMPARE(p.stats->text(), QString("FPS: 0\n速率: 0 KB/s\n丢包率: 计算中...%"));

    // All extra height goes to the video group; the panels below keep theirs.
    const auto panel_heights = [&] {
        QList<int> heights;
        for (const char *title : {"GPS 信息", "实时统计", "设备信息", "控制"})
            heights << group_titled(window, title)->height();
        return heights;
    };
    const int video_height = p.video_group->height();
    const QList<int> panels_before = panel_heights();
    window.resize(window.width(), window.height() + 200);
    QTRY_COMPARE(p.video_group->height(), video_height + 200);
    QCOMPARE(panel_heights(), panels_before);
}

void TestMainWindow::frame_fills_video_area_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("1920x1080 letterboxed") << QSize(1920, 1080) << QSize(640, 360);
    QTest::newRow("640x480 as it is") << QSize(640, 480) << QSize(640, 480);
    QTest::newRow("320x240 enlarged") << QSize(320, 240) << QSize(640, 480);
    QTest::newRow("portrait 480x960") << QSize(480, 960) << QSize(240, 480);
}

// The window is not shown, so the video area keeps its minimum size of 640 x 480.
void TestMainWindow::frame_fills_video_area()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, shown);
    const QColor colour(30, 140, 220);
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);
    QCOMPARE(p.video->size(), QSize(640, 480));

    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QString("^收到图像，帧 %1 大小: %2 x %3 格式: QImage::Format_\\w+$")
                                                .arg(frames_displayed + 1)
                                                .arg(frame.width())
                                                .arg(frame.height())));
    QVERIFY(show_frame(platform, status, testsupport::solid_image(frame.width(), frame.height(), colour)));

    const QPixmap pixmap = p.video->pixmap();
    QCOMPARE(pixmap.size(), shown);
    QVERIFY(colour_near(pixmap.toImage().pixelColor(shown.width() / 2, shown.height() / 2), colour));
    QCOMPARE(p.video->text(), QString());
    QCOMPARE(status.messages.last(), displayed_text(frames_displayed, frame));
}

void TestMainWindow::gps_text_data()
{
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("alt");
    QTest::addColumn<QString>("text");
    QTest::newRow("north east") << 31.2304 << 121.4737 << 12.34
                                << "纬度: 31.230400°\n经度: 121.473700°\n海拔: 12.3 m";
    QTest::newRow("south west, sea level") << -33.8688 << -70.6693 << 0.0
                                           << "纬度: -33.868800°\n经度: -70.669300°\n海拔: 0.0 m";
    // Exact binary ties round to even, as printf does.
    QTest::newRow("ties") << 0.0078125 << -0.0078125 << 12.25
                          << "纬度: 0.007812°\n经度: -0.007812°\n海拔: 12.2 m";
}

void TestMainWindow::gps_text()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    QFETCH(double, alt);
    QFETCH(QString, text);
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;

    QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::green), lat, lon, alt));
    QCOMPARE(panels_of(window).gps->text(), text);
}

// The GPS and statistics panels on the screen, each against a plain panel of the same
// size: a group box and a plain label placed where the window's label is, with the same
// text. Shown again after the window changed size, so that a copy of a panel kept from
// before would show.
void TestMainWindow::changing_panels_look_as_with_a_plain_label_data()
{
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QSize>("resized");
    for (const char *panel : {"GPS 信息", "实时统计"}) {
        QTest::addRow("%s, as opened", panel) << QString(panel) << QSize();
        QTest::addRow("%s, after a resize", panel) << QString(panel) << QSize(1500, 950);
    }
}

void TestMainWindow::changing_panels_look_as_with_a_plain_label()
{
    QFETCH(QString, panel);
    QFETCH(QSize, resized);
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;
    QVERIFY(shown(&window));
    QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::green), 31.2304, 121.4737, 12.34));
    if (resized.isValid()) {
        window.resize(resized);
        QTRY_COMPARE(window.size(), resized);
        QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::green), -33.8688, -70.6693, 0.5));
    }
    QGroupBox *group = group_titled(window, panel);
    auto *label = group->findChild<QLabel *>();
    // The statistics panel changes with the first report after the frames.
    if (panel == "实时统计")
        QTRY_VERIFY(label->text().startsWith("FPS: ") && !label->text().startsWith("FPS: 0\n"));
    // Painted once the window's event loop has had its turn.
    QTest::qWait(50);
    const QPoint at = group->mapTo(&window, QPoint());
    const QImage on_screen =
        window.screen()->grabWindow(window.winId(), at.x(), at.y(), group->width(), group->height()).toImage();

    QGroupBox plain_group(group->title());
    plain_group.resize(group->size());
    QLabel plain_label(label->text(), &plain_group);
    plain_label.setAlignment(label->alignment());
    plain_label.setGeometry(label->geometry());
    const QImage expected = plain_group.grab().toImage();

    QCOMPARE(on_screen.size(), expected.size());
    QCOMPARE(on_screen.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32));
}

void TestMainWindow::null_image_is_counted_but_not_shown()
{
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);

    // No receiver emits a null image, but the slot's contract covers one.
    const int counted = frames_displayed + 1;
    QTest::ignoreMessage(QtWarningMsg, QString("收到空图像，帧计数: %1").arg(counted).toUtf8().constData());
    QVERIFY(QMetaObject::invokeMethod(&window, "on_frame_received", Qt::DirectConnection,
                                      Q_ARG(QImage, QImage()), Q_ARG(double, 1.0), Q_ARG(double, 2.0),
                                      Q_ARG(double, 3.0)));
    frames_displayed = counted;
    QCOMPARE(status.messages, QStringList({"警告: 收到空图像"}));
    QCOMPARE(p.video->text(), QString("等待视频数据..."));
    QVERIFY(p.video->pixmap().isNull());
    QCOMPARE(p.gps->text(), QString("纬度: -- \n经度: --\n海拔: --"));

    // It did not become the frame to save.
    ModalWatcher watcher;
    QTest::mouseClick(p.save, Qt::LeftButton);
    QTRY_COMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, QString("还没有接收到图像"));

    // The next good frame carries the next number.
    QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::red)));
    QCOMPARE(status.messages.last(), displayed_text(counted + 1, QSize(64, 48)));
}

void TestMainWindow::statistics_reach_panel()
{
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);

    const QRegularExpression report("^FPS: (\\d+)\n速率: (\\d+) KB/s\n丢包率: 计算中\\.\\.\\.%$");
    for (int i = 0; i < 3; ++i)
        QVERIFY(show_frame(platform, status, testsupport::solid_image(640, 480, Qt::yellow)));
    QTRY_VERIFY(report.match(p.stats->text()).captured(1).toInt() > 0);
    QVERIFY(report.match(p.stats->text()).hasMatch());
    QVERIFY(!status.messages.join('|').contains("FPS"));
}

void TestMainWindow::device_info_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");
    QTest::newRow("no name")
        << device_answer(1920, 1080, 30.0f, "YUYV", "/dev/video0", "", 29.97f, 4294967295u)
        << "分辨率: 1920 x 1080\n帧率: 30.0\n格式: YUYV\n设备: Unknown (/dev/video0)\n当前FPS: 30.0\n总帧: 4294967295";
    QTest::newRow("named, percent sign kept")
        << device_answer(640, 480, 25.0f, "MJPG", "/dev/video2", "USB Cam %8", 12.25f, 0)
        << "分辨率: 640 x 480\n帧率: 25.0\n格式: MJPG\n设备: USB Cam %8 (/dev/video2)\n当前FPS: 12.2\n总帧: 0";
}

void TestMainWindow::device_info()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    QCOMPARE(answer.size(), 132);
    MainWindow window;
    StatusLog status(window.statusBar());
    Platform platform;

    platform.send_device_answer(answer);
    QTRY_COMPARE(panels_of(window).device->text(), text);
    QCOMPARE(status.messages, QStringList({"已更新设备信息"}));
}

// The layout the platform's texts must not change: the video area and the device panel.
struct PanelSizes {
    QSize video;
    QSize device_group;
    int device_height = 0;
    bool operator==(const PanelSizes &other) const
    {
        return video == other.video && device_height == other.device_height
            && device_group.height() == other.device_group.height();
    }
};

PanelSizes panel_sizes(const Panels &p)
{
    QCoreApplication::processEvents(); // lets a pending layout request run
    return {p.video->size(), p.device->parentWidget()->size(), p.device->height()};
}

QString device_line_of(const QLabel &panel)
{
    return panel.text().split('\n').value(3);
}

void TestMainWindow::device_text_is_shown_safely_data()
{
    QTest::addColumn<QByteArray>("fourcc");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("format_line");
    QTest::addColumn<QString>("device_line");

    const auto name_row = [](const char *row, const QByteArray &name, const QString &shown) {
        QTest::newRow(row) << QByteArray("YUYV") << QByteArray("/dev/video0") << name << "格式: YUYV"
                           << "设备: " + shown + " (/dev/video0)";
    };
    name_row("line break forging a line", "cam\nFPS: 999", "cam\\nFPS: 999");
    name_row("carriage return", "cam\r\n", "cam\\r\\n");
    name_row("tab", "USB\tCam", "USB\\tCam");
    name_row("other control characters", "\x01\x1b[31mred\x7f", "\\x01\\x1b[31mred\\x7f");
    name_row("C1 control from a Latin-1 byte", "cam\x85", "cam\\x85");
    name_row("UTF-8 line separator", "a\xE2\x80\xA8" "b", "a\\u2028b");
    name_row("UTF-8 right-to-left override", "\xE2\x80\xAE" "0oediv", "\\u202e0oediv");
    name_row("UTF-8 Chinese", QStringLiteral(u"摄像头 2").toUtf8(), QStringLiteral(u"摄像头 2"));
    name_row("invalid UTF-8 byte read as Latin-1", "Cam\xE9ra", QStringLiteral(u"Caméra"));
    name_row("64-byte field without end", QByteArray(64, 'n'), QString(64, 'n'));
    QTest::newRow("control characters in format and path")
        << QByteArray("Y\nU\t") << QByteArray("/dev/\x1bvideo0\n") << QByteArray("cam") << "格式: Y\\nU\\t"
        << "设备: cam (/dev/\\x1bvideo0\\n)";
}

// Whatever the platform writes, the panel keeps its six lines and its size, and the
// video area keeps its size.
void TestMainWindow::device_text_is_shown_safely()
{
    QFETCH(QByteArray, fourcc);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, name);
    QFETCH(QString, format_line);
    QFETCH(QString, device_line);
    MainWindow window;
    QVERIFY(shown(&window));
    const Panels p = panels_of(window);
    Platform platform;
    platform.send_device_answer(device_answer(640, 480, 30.0f, "YUYV", "/dev/video0", "cam", 30.0f, 1));
    QTRY_VERIFY(p.device->text().contains("设备: cam (/dev/video0)"));
    const PanelSizes before = panel_sizes(p);

    platform.send_device_answer(device_answer(1920, 1080, 30.0f, fourcc, path, name, 25.0f, 2));
    QTRY_VERIFY(p.device->text().endsWith("总帧: 2"));
    QCOMPARE(p.device->text(),
             "分辨率: 1920 x 1080\n帧率: 30.0\n" + format_line + "\n" + device_line + "\n当前FPS: 25.0\n总帧: 2");
    QCOMPARE(panel_sizes(p), before);
}

// A name of 64 control bytes is four times as long once escaped: its line is elided in
// the middle to the panel's width, keeping the name's start and the path.
void TestMainWindow::long_device_text_is_elided()
{
    QByteArray name;
    for (char c = 1; c <= 64; ++c)
        name += c;
    MainWindow window;
    QVERIFY(shown(&window));
    const Panels p = panels_of(window);
    Platform platform;
    platform.send_device_answer(device_answer(640, 480, 30.0f, "YUYV", "/dev/video0", "cam", 30.0f, 1));
    QTRY_VERIFY(p.device->text().contains("设备: cam (/dev/video0)"));
    const PanelSizes before = panel_sizes(p);

    platform.send_device_answer(device_answer(640, 480, 30.0f, "YUYV", "/dev/video0", name, 30.0f, 2));
    QTRY_VERIFY(p.device->text().endsWith("总帧: 2"));
    const QString line = device_line_of(*p.device);
    QVERIFY2(line.startsWith("设备: \\x01\\x02") && line.contains(QChar(0x2026)) && line.endsWith(" (/dev/video0)"),
             qPrintable(line));
    QVERIFY(p.device->fontMetrics().horizontalAdvance(line) <= p.device->maximumWidth());
    QCOMPARE(p.device->text().count('\n'), 5);
    QCOMPARE(panel_sizes(p), before);
}

// Sends the datagrams to the device information port over and over from a thread of its
// own, in batches of sendmmsg as fast as the socket takes them, until stopped or ten
// seconds have passed.
class DeviceFlood {
public:
    explicit DeviceFlood(std::vector<QByteArray> datagrams) : datagrams_(std::move(datagrams))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~DeviceFlood() { stop(); }
    DeviceFlood(const DeviceFlood &) = delete;
    DeviceFlood &operator=(const DeviceFlood &) = delete;

    bool running() const { return running_; }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(DEVICE_INFO_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::vector<iovec> iov(datagrams_.size());
        std::vector<mmsghdr> headers(datagrams_.size());
        for (size_t i = 0; i < datagrams_.size(); ++i) {
            iov[i] = {const_cast<char *>(datagrams_[i].constData()), size_t(datagrams_[i].size())};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const QDateTime give_up = QDateTime::currentDateTime().addSecs(10);
        while (!stop_ && QDateTime::currentDateTime() < give_up)
            ::sendmmsg(fd, headers.data(), unsigned(headers.size()), 0);
        ::close(fd);
        running_ = false;
    }

    std::vector<QByteArray> datagrams_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A flood of answers and junk on the device information port: a 20 ms timer of the
// window's thread keeps ticking while it lasts (50 ticks, a second's worth, long before
// the flood's ten seconds are over), and the panel ends up with the answer sent after it.
void TestMainWindow::device_flood_leaves_window_responsive()
{
    MainWindow window;
    QVERIFY(shown(&window));
    const Panels p = panels_of(window);
    std::vector<QByteArray> datagrams;
    for (quint32 i = 0; i < 64; ++i) {
        QByteArray answer = device_answer(640, 480, 30.0f, "YUYV", "/dev/video0", "cam\nFPS: 999", 30.0f, i);
        if (i % 2)
            answer[0] = char(0x56); // wrong magic
        datagrams.push_back(i % 3 ? answer : answer.left(131));
    }

    int ticks_during_flood = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, &tick, [&] { ticks_during_flood += 1; });
    DeviceFlood flood(datagrams);
    tick.start(20);
    QVERIFY(QTest::qWaitFor([&] { return ticks_during_flood >= 50 || !flood.running(); }, 15000));
    QVERIFY2(flood.running(), "the window's thread had no turn while the flood lasted");
    flood.stop();

    // The socket may still be full of the flood and drop an answer: it is sent again
    // until the panel shows it.
    Platform platform;
    const QString last("分辨率: 1280 x 720\n帧率: 25.0\n格式: MJPG\n设备: last (/dev/video1)\n当前FPS: 24.5\n总帧: 4242");
    QVERIFY(QTest::qWaitFor([&] {
        platform.send_device_answer(device_answer(1280, 720, 25.0f, "MJPG", "/dev/video1", "last", 24.5f, 4242));
        return p.device->text() == last;
    }));
    QCOMPARE(window.statusBar()->currentMessage(), QString("已更新设备信息"));
}

void TestMainWindow::recording_sessions()
{
    MainWindow window;
    QVERIFY(shown(&window));
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);
    const QImage frame = testsupport::solid_image(320, 240, Qt::blue);
    const QString data = workdir_->filePath("varelon_data");
    const QRegularExpression session_name("^\\d{8}_\\d{6}$");

    // A frame before recording is not stored.
    QVERIFY(show_frame(platform, status, frame));

    QTest::mouseClick(p.record, Qt::LeftButton);
    QVERIFY(p.record->isChecked());
    QCOMPARE(p.record->text(), RECORD_ON);
    QCOMPARE(status.messages.last(), QString("开始录制..."));
    QCOMPARE(recording_state(window), saved_state(0));
    QVERIFY(show_frame(platform, status, frame, 39.904211, 116.407395, 43.5));
    QVERIFY(show_frame(platform, status, frame, -33.8688, 151.2093, 0.0));
    QCOMPARE(recording_state(window), saved_state(2));
    QTest::mouseClick(p.record, Qt::LeftButton);
    QVERIFY(!p.record->isChecked());
    QCOMPARE(p.record->text(), RECORD_OFF);
    QCOMPARE(status.messages.last(), QString("录制已停止"));
    QCOMPARE(recording_state(window), QString());
    QVERIFY(show_frame(platform, status, frame)); // after recording: not stored

    const QStringList first = entries(data, {}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(first.size(), 1);
    QVERIFY(session_name.match(first[0]).hasMatch());
    const QString session = first[0];
    QCOMPARE(entries(data + "/" + session, {"*"}, QDir::Files),
             QStringList({"frame_000000.jpg", "frame_000001.jpg"}));
    QCOMPARE(QImage(data + "/" + session + "/frame_000001.jpg").size(), QSize(320, 240));
    const QStringList log = lines_of(data + "/session_" + session + ".csv");
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[0], QString("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile"));
    QVERIFY(csv_row_is(log[1], 0, {39.904211, 116.407395, 43.5}, "frame_000000.jpg"));
    QVERIFY(csv_row_is(log[2], 1, {-33.8688, 151.2093, 0.0}, "frame_000001.jpg"));

    // Sessions are named to the second; switching on again in a new second opens a second one.
    QVERIFY(QTest::qWaitFor(
        [&] { return QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss") != session; }));
    QTest::mouseClick(p.record, Qt::LeftButton);
    QVERIFY(show_frame(platform, status, frame, 1.0, 2.0, 3.0));
    QTest::mouseClick(p.record, Qt::LeftButton);

    const QStringList both = entries(data, {}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(both.size(), 2);
    QCOMPARE(both[0], session);
    QCOMPARE(entries(data + "/" + both[1], {"*"}, QDir::Files), QStringList({"frame_000000.jpg"}));
    QCOMPARE(lines_of(data + "/session_" + both[1] + ".csv").size(), 2);
    QCOMPARE(lines_of(data + "/session_" + session + ".csv").size(), 3);
}

// The refusal stays on screen while video runs, until the operator closes it.
void TestMainWindow::recording_cannot_start()
{
    // A regular file where the data folder must go.
    QFile blocker(workdir_->filePath("varelon_data"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    MainWindow window;
    QVERIFY(shown(&window));
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);
    const QString refused = "无法开始录制，请检查 ./varelon_data 是否可写";

    ModalWatcher watcher;
    watcher.before_ok = [&](QMessageBox *box) {
        for (int i = 0; i < 3; ++i)
            QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::cyan)));
        QVERIFY(box->isVisible());
    };
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^无法创建会话目录: \"./varelon_data/\\d{8}_\\d{6}\"$"));
    // Recording stays off: frames are not handed to the recorder.
    QTest::failOnWarning(QRegularExpression("无法保存图像"));
    QTest::mouseClick(p.record, Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(watcher.boxes[0].title, QString("警告"));
    QCOMPARE(watcher.boxes[0].text, refused);
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(status.messages.first(), "错误: " + refused);
    QCOMPARE(status.messages.size(), 4); // the refusal, then the three frames
    QVERIFY(!p.record->isChecked());
    QCOMPARE(p.record->text(), RECORD_OFF);
    QCOMPARE(recording_state(window), QString());
    QVERIFY(QFileInfo(workdir_->filePath("varelon_data")).isFile());
}

// The session folder is replaced by a regular file while recording: the operator is
// told about each frame that cannot be stored, what was stored stays, and recording
// goes on by itself once the folder can be made again.
void TestMainWindow::recording_failure_is_shown()
{
    MainWindow window;
    QVERIFY(shown(&window));
    StatusLog status(window.statusBar());
    Platform platform;
    const Panels p = panels_of(window);
    const QString data = workdir_->filePath("varelon_data");
    const QImage frame = testsupport::solid_image(320, 240, Qt::darkGreen);

    QTest::mouseClick(p.record, Qt::LeftButton);
    const QStringList sessions = entries(data, {}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(sessions.size(), 1);
    const QString session = sessions[0];
    const QString folder = data + "/" + session;
    const QString moved = workdir_->filePath("moved");
    QVERIFY(show_frame(platform, status, frame, 1.0, 2.0, 3.0));
    QCOMPARE(recording_state(window), saved_state(1));

    QVERIFY(QDir().rename(folder, moved));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (double position : {4.0, 5.0}) {
        QTest::ignoreMessage(QtWarningMsg,
                             ("无法保存图像: \"./varelon_data/" + session + "/frame_000001.jpg\"").toUtf8().constData());
        QVERIFY(show_frame(platform, status, frame, position, position, position));
        QCOMPARE(status.messages.last(), displayed_text(frames_displayed, frame.size()));
        QCOMPARE(recording_state(window), failed_state(1));
    }
    QVERIFY(p.record->isChecked());

    QVERIFY(QFile::remove(folder));
    QTest::ignoreMessage(QtWarningMsg, ("会话目录已重新创建: \"./varelon_data/" + session + "\"").toUtf8().constData());
    QVERIFY(show_frame(platform, status, frame, 7.0, 8.0, 9.0));
    QCOMPARE(recording_state(window), saved_state(2));
    QVERIFY(show_frame(platform, status, frame, 10.0, 11.0, 12.0));
    QCOMPARE(recording_state(window), saved_state(3));
    QTest::mouseClick(p.record, Qt::LeftButton);

    QCOMPARE(entries(moved, {"*"}, QDir::Files), QStringList({"frame_000000.jpg"}));
    QCOMPARE(QImage(moved + "/frame_000000.jpg").size(), frame.size());
    QCOMPARE(entries(folder, {"*"}, QDir::Files), QStringList({"frame_000001.jpg", "frame_000002.jpg"}));
    QCOMPARE(QImage(folder + "/frame_000002.jpg").size(), frame.size());
    const QStringList log = lines_of(data + "/session_" + session + ".csv");
    QCOMPARE(log.size(), 4);
    QCOMPARE(log[0], QString("FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile"));
    QVERIFY(csv_row_is(log[1], 0, {1.0, 2.0, 3.0}, "frame_000000.jpg"));
    QVERIFY(csv_row_is(log[2], 1, {7.0, 8.0, 9.0}, "frame_000001.jpg"));
    QVERIFY(csv_row_is(log[3], 2, {10.0, 11.0, 12.0}, "frame_000002.jpg"));
}

void TestMainWindow::save_frame_data()
{
    // name: the file the operator chooses in the dialog, empty to cancel it;
    // format: what is written, empty when nothing can be written;
    // tagged: whether the file carries the frame's position.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("tagged");
    QTest::newRow("jpg") << "shot.jpg" << QByteArray("jpeg") << true;
    QTest::newRow("jpeg in capitals") << "shot.JPEG" << QByteArray("jpeg") << true;
    QTest::newRow("png") << "shot.png" << QByteArray("png") << false;
    QTest::newRow("bmp follows the suffix") << "shot.bmp" << QByteArray("bmp") << false;
    QTest::newRow("no image suffix") << "shot" << QByteArray() << false;
    QTest::newRow("inside a regular file") << "blocker/shot.jpg" << QByteArray() << false;
    QTest::newRow("cancelled") << QString() << QByteArray() << false;
}

void TestMainWindow::save_frame()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QFETCH(bool, tagged);
    QFile blocker(workdir_->filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = name.isEmpty() ? QString() : workdir_->filePath(name);

    MainWindow window;
    QVERIFY(shown(&window));
    StatusLog status(window.statusBar());
    Platform platform;
    // The frame saved is the last one, with its own position.
    QVERIFY(show_frame(platform, status, testsupport::solid_image(64, 48, Qt::cyan), 10.0, 20.0, 30.0));
    QVERIFY(show_frame(platform, status, testsupport::solid_image(1920, 1080, Qt::magenta), -33.8688, 151.2093,
                       -5.5));
    const int messages_before = status.messages.size();

    QString caption;
    QStringList filters;
    QString selected_filter;
    ModalWatcher watcher;
    watcher.on_dialog = [&](QDialog *dialog) {
        auto *file_dialog = qobject_cast<QFileDialog *>(dialog);
        if (!file_dialog) {
            dialog->reject();
            return;
        }
        caption = file_dialog->windowTitle();
        filters = file_dialog->nameFilters();
        selected_filter = file_dialog->selectedNameFilter();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed as the operator types it; selectFile() leaves a focused name field alone.
        auto *name_field = file_dialog->findChild<QLineEdit *>("fileNameEdit");
        QVERIFY(name_field);
        name_field->setText(path);
        dialog->accept();
    };
    QTest::mouseClick(panels_of(window).save, Qt::LeftButton);

    QCOMPARE(caption, QString("保存图像"));
    QCOMPARE(filters, QStringList({"JPEG Image (*.jpg)", "PNG Image (*.png)"}));
    QCOMPARE(selected_filter, QString("JPEG Image (*.jpg)"));
    QVERIFY(watcher.boxes.isEmpty());

    if (path.isEmpty()) {
        QCOMPARE(status.messages.size(), messages_before);
    } else if (format.isEmpty()) {
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(status.messages.last(), "错误: 图像保存失败: " + path);
    } else {
        QImageReader reader(path);
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.size(), QSize(1920, 1080)); // the received size, not the shown one
        QCOMPARE(status.messages.last(), "图像已保存: " + path);

        const exiftags::Tags tags = exiftags::read(path);
        QCOMPARE(tags.error, QString());
        if (!tagged) {
            QCOMPARE(tags.text.keys(), QStringList());
            return;
        }
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSLatitudeRef"), QString("S"));
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSLongitudeRef"), QString("E"));
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSAltitudeRef"), QString("1"));
        QVERIFY(qAbs(tags.degrees("Exif.GPSInfo.GPSLatitude") - 33.8688) <= 1e-6);
        QVERIFY(qAbs(tags.degrees("Exif.GPSInfo.GPSLongitude") - 151.2093) <= 1e-6);
        QCOMPARE(tags.rationals.value("Exif.GPSInfo.GPSAltitude"), QList<double>{5.5});
        QCOMPARE(tags.text.value("Exif.GPSInfo.GPSMapDatum"), QString("WGS-84"));
        QVERIFY(!tags.text.value("Exif.Photo.DateTimeOriginal").isEmpty());
    }
}

void TestMainWindow::message_boxes_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("save before the first frame")
        << "save" << int(QMessageBox::Warning) << "警告" << "还没有接收到图像";
    QTest::newRow("settings") << "settings" << int(QMessageBox::Information) << "设置"
                              << "设置功能开发中...\n\n支持的设置项：\n- UDP 绑定端口\n- 视频保存路径\n"
                                 "- 丢包检测\n- GPS 地图显示";
    QTest::newRow("about") << "about" << int(QMessageBox::Information) << "关于"
                           << "Varelon 地面站 v1.0\n\n实时视频接收与记录系统\n视频: UDP 9999 (JPEG / YUYV)\n"
                              "设备信息: UDP 10000\n\n© 2026 Varelon 地面站开发团队";
}

// Each box is modal with one OK button and changes nothing: recording stays on across it.
void TestMainWindow::message_boxes()
{
    QFETCH(QString, trigger);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    MainWindow window;
    QVERIFY(shown(&window));
    StatusLog status(window.statusBar());
    const Panels p = panels_of(window);
    QTest::mouseClick(p.record, Qt::LeftButton);
    QCOMPARE(status.messages, QStringList({"开始录制..."}));

    ModalWatcher watcher;
    if (trigger == "about")
        menu_entry(window, "帮助(&H)", "关于")->trigger();
    else
        QTest::mouseClick(trigger == "save" ? p.save : p.settings, Qt::LeftButton);

    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.unexpected_dialogs, 0);
    QCOMPARE(int(watcher.boxes[0].icon), icon);
    QCOMPARE(watcher.boxes[0].title, title);
    QCOMPARE(watcher.boxes[0].text, text);
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(p.record->isChecked());
    QCOMPARE(p.record->text(), RECORD_ON);
    QCOMPARE(status.messages, QStringList({"开始录制..."}));
}

void TestMainWindow::port_taken_data()
{
    QTest::addColumn<bool>("video_taken");
    QTest::addColumn<bool>("device_taken");
    QTest::newRow("video port") << true << false;
    QTest::newRow("device information port") << false << true;
    QTest::newRow("both ports") << true << true;
}

// Another program holds a port. The device information receiver shares its port, so only
// a socket bound without sharing keeps it out. A window without the video port says so for
// as long as it lasts and does not take the device information port either.
void TestMainWindow::port_taken()
{
    QFETCH(bool, video_taken);
    QFETCH(bool, device_taken);
    QUdpSocket video_holder;
    QUdpSocket device_holder;
    if (video_taken)
        QVERIFY(video_holder.bind(QHostAddress::AnyIPv4, VIDEO_PORT, QAbstractSocket::DontShareAddress));
    if (device_taken)
        QVERIFY(device_holder.bind(QHostAddress::AnyIPv4, DEVICE_INFO_PORT, QAbstractSocket::DontShareAddress));
    const QString video_error = "无法绑定 UDP 端口 9999: " + bind_error(VIDEO_PORT, QAbstractSocket::DefaultForPlatform);

    // The video error box opens while the window is being built; the status bar is
    // followed from then on.
    StatusLog status;
    ModalWatcher watcher;
    bool box_on_top = false;
    watcher.before_ok = [&](QMessageBox *box) {
        auto *window = qobject_cast<QMainWindow *>(box->parentWidget());
        QVERIFY(window && !window->isVisible());
        box_on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        status.attach(window->statusBar());
    };
    MainWindow window;
    const Panels p = panels_of(window);

    if (video_taken) {
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(watcher.boxes[0].title, QString("UDP接收错误"));
        QCOMPARE(watcher.boxes[0].text, video_error);
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(box_on_top);
        QCOMPARE(status.messages, QStringList{"错误: " + video_error});
        QCOMPARE(window.statusBar()->currentMessage(), "错误: " + video_error);
        QCOMPARE(p.video->text(), "无法接收视频\n" + video_error);
    } else {
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(window.statusBar()->currentMessage(), READY);
        status.attach(window.statusBar());
        QCOMPARE(p.video->text(), QString("等待视频数据..."));
    }
    // The window holds the device information port only while it can receive video.
    if (!device_taken) {
        QUdpSocket probe;
        QCOMPARE(probe.bind(QHostAddress::AnyIPv4, DEVICE_INFO_PORT, QAbstractSocket::DontShareAddress),
                 video_taken);
    }

    // What reaches a taken port goes to its holder; the other port still works.
    Platform platform;
    const QByteArray answer = device_answer(640, 480, 30.0f, "YUYV", "/dev/video0", "cam", 30.0f, 1);
    platform.send_device_answer(answer);
    if (device_taken) {
        QVERIFY(QTest::qWaitFor([&] {
            while (device_holder.hasPendingDatagrams())
                if (device_holder.receiveDatagram().data() == answer)
                    return true;
            return false;
        }));
    }
    if (video_taken || device_taken) {
        QTest::qWait(100);
        QCOMPARE(p.device->text(), QString("分辨率: --x--\n帧率: --\n格式: --\n设备: --\n当前FPS: --\n总帧: --"));
    } else {
        QTRY_VERIFY(p.device->text().contains("设备: cam (/dev/video0)"));
    }

    const QImage frame = testsupport::solid_image(64, 48, Qt::white);
    if (video_taken) {
        platform.send_frame(frame);
        QVERIFY(QTest::qWaitFor([&] { return video_holder.hasPendingDatagrams(); }));
        QCoreApplication::processEvents();
        QVERIFY(p.video->pixmap().isNull());
        QCOMPARE(p.video->text(), "无法接收视频\n" + video_error);
    } else {
        QVERIFY(show_frame(platform, status, frame));
    }
}

// A second station started while one runs: it says that it receives nothing, and why, also
// when recording is switched on there; the device information sent to this machine still
// reaches the station that works, which goes on showing video.
void TestMainWindow::second_station()
{
    MainWindow first;
    QVERIFY(shown(&first));
    StatusLog first_status(first.statusBar());
    const QString video_error = "无法绑定 UDP 端口 9999: " + bind_error(VIDEO_PORT, QAbstractSocket::DefaultForPlatform);

    ModalWatcher watcher;
    MainWindow second;
    QVERIFY(shown(&second));
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, video_error);
    const Panels p = panels_of(second);
    QCOMPARE(second.statusBar()->currentMessage(), "错误: " + video_error);
    QCOMPARE(p.video->text(), "无法接收视频\n" + video_error);

    // Answers sent straight to this machine reach the station bound first.
    Platform platform;
    platform.send_device_answer(device_answer(1280, 720, 30.0f, "MJPG", "/dev/video1", "cam", 29.5f, 9));
    QTRY_VERIFY(panels_of(first).device->text().contains("设备: cam (/dev/video1)"));
    QCOMPARE(p.device->text(), QString("分辨率: --x--\n帧率: --\n格式: --\n设备: --\n当前FPS: --\n总帧: --"));

    QTest::mouseClick(p.record, Qt::LeftButton);
    QVERIFY(p.record->isChecked());
    QCOMPARE(second.statusBar()->currentMessage(), "开始录制... 但收不到视频帧: " + video_error);
    QCOMPARE(recording_state(second), saved_state(0));

    QVERIFY(show_frame(platform, first_status, testsupport::solid_image(64, 48, Qt::darkCyan)));
    QCOMPARE(recording_state(second), saved_state(0));
    QCOMPARE(second.statusBar()->currentMessage(), "开始录制... 但收不到视频帧: " + video_error);
    QTest::mouseClick(p.record, Qt::LeftButton);
}

// Runs last: it runs the application's own event loop, which the window's close ends.
// Recording is left on; the session's log is completed when the window goes.
void TestMainWindow::exit_closes_window()
{
    auto window = std::make_unique<MainWindow>();
    QVERIFY(shown(window.get()));
    QTest::mouseClick(panels_of(*window).record, Qt::LeftButton);
    const QString data = workdir_->filePath("varelon_data");
    const QStringList sessions = entries(data, {}, QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(sessions.size(), 1);

    QAction *exit_action = menu_entry(*window, "文件(&F)", "退出");
    QVERIFY(exit_action);
    QTimer::singleShot(0, exit_action, &QAction::trigger);
    QTimer give_up; // only a window that does not close reaches this
    give_up.setSingleShot(true);
    connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    give_up.start(30000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window->isVisible());

    window.reset();
    QCOMPARE(lines_of(data + "/session_" + sessions[0] + ".csv"),
             QStringList({"FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile"}));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
