#include "MainWindow.h"
#include "BackdropLabel.h"
#include "FrameScaler.h"
#include "GeoTag.h"
#include "PanelText.h"
#include "protocol.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHostAddress>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>
#include <charconv>
#include <limits>

namespace {

constexpr int ROUTINE_STATUS_MS = 1000;
constexpr int WARNING_STATUS_MS = 2000;
constexpr int FALLBACK_VIDEO_WIDTH = 640;
constexpr int FALLBACK_VIDEO_HEIGHT = 480;
constexpr int DEFAULT_JPEG_QUALITY = -1; // the image writer's own default

const char *const VIDEO_STYLE =
    "background-color: #000000; color: #888888; border: 2px solid #333333; font-size: 16px;";
const char *const RECORDING_FAILURE_STYLE = "color: #ffffff; background-color: #c0392b; padding: 0 6px;";
const char *const RECORDING_STYLE = "color: #c0392b; padding: 0 6px;";
const char *const RECORDING_REFUSED = "无法开始录制，请检查 ./varelon_data 是否可写";

// Fixed-point text rounded the way printf("%.*f") rounds (ties to even) and always with
// "." as decimal point: QString::number rounds ties up, and printf follows the process
// locale, which QCoreApplication sets from the environment.
QString fixed(double value, int decimals)
{
    char buffer[400]; // room for the longest double written in full with a few decimals
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, decimals);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString gps_text(double lat, double lon, double alt)
{
    return "纬度: " + fixed(lat, 6) + "°\n经度: " + fixed(lon, 6) + "°\n海拔: " + fixed(alt, 1)
        + " m";
}

QString stats_text(int fps, int kbs)
{
    // No loss figure reaches the window; the third line is a fixed notice.
    return "FPS: " + QString::number(fps) + "\n速率: " + QString::number(kbs)
        + " KB/s\n丢包率: 计算中...%";
}

// All placeholders are filled in one pass, so a "%8" inside a device name sent by the
// platform stays literal text instead of being taken for a placeholder. The platform's
// texts are shown with their control characters escaped: a line break in a name must not
// add a line to the panel (such as a forged "FPS: 999").
QString device_text(const DeviceInfo &info)
{
    return QStringLiteral("分辨率: %1 x %2\n帧率: %3\n格式: %4\n设备: %5 (%6)\n当前FPS: %7\n总帧: %8")
        .arg(QString::number(info.width), QString::number(info.height), fixed(info.framerate, 1),
             visible_text(info.pixelFormat),
             info.deviceName.isEmpty() ? QStringLiteral("Unknown") : visible_text(info.deviceName),
             visible_text(info.devicePath), fixed(info.currentFps, 1), QString::number(info.totalFrames));
}

template <typename Label = QLabel>
Label *make_info_label(const QString &text, QWidget *parent)
{
    auto *label = new Label(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// A titled group with a vertical layout, placed in row; returns the group's layout.
QVBoxLayout *add_group(QBoxLayout *row, const QString &title, QWidget *parent)
{
    auto *group = new QGroupBox(title, parent);
    auto *layout = new QVBoxLayout(group);
    row->addWidget(group, 0);
    return layout;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle("Varelon 地面站 - 实时视频接收系统");
    setGeometry(100, 100, 1280, 800);

    init_ui();
    init_connections();
    create_menus();

    receiver_ = std::make_shared<GroundReceiver>(this, VIDEO_PORT);
    connect(receiver_.get(), &GroundReceiver::error, this, &MainWindow::report_video_error);
    receiver_->start();

    device_info_receiver_ = std::make_shared<DeviceInfoReceiver>(this, DEVICE_INFO_PORT);
    connect(device_info_receiver_.get(), &DeviceInfoReceiver::deviceInfoReceived, this,
            &MainWindow::on_device_info_received);
    connect(device_info_receiver_.get(), &DeviceInfoReceiver::error, this, [this](const QString &msg) {
        statusBar()->showMessage("设备信息错误: " + msg, WARNING_STATUS_MS);
    });
    // The device information port is shared, and a datagram sent to one address reaches
    // only one of the sockets sharing it: a station that cannot receive video (most often
    // a second one started by mistake) keeps off it, so that the answers meant for the
    // station that works reach it.
    if (video_error_.isEmpty()) {
        device_info_receiver_->start();
        device_info_receiver_->request_info(QHostAddress(QHostAddress::Broadcast));
    }

    logger_ = std::make_shared<DataLogger>("./varelon_data");

    const bool connected1 = static_cast<bool>(
        connect(receiver_.get(), &GroundReceiver::frameDecoded, this, &MainWindow::on_frame_received));
    const bool connected2 = static_cast<bool>(
        connect(receiver_.get(), &GroundReceiver::statsUpdated, this, &MainWindow::on_stats_updated));
    if (!connected1)
        qWarning() << "frameDecoded信号连接失败";
    if (!connected2)
        qWarning() << "statsUpdated信号连接失败";
    qDebug() << "信号连接状态 - frameDecoded:" << connected1 << "statsUpdated:" << connected2;

    statusBar()->showMessage(video_error_.isEmpty() ? "就绪，等待数据..." : "错误: " + video_error_);
    raise();
    activateWindow();
}

MainWindow::~MainWindow()
{
    // No datagram may reach a half-destroyed window. The members then go in reverse
    // declaration order: the frame, the recorder (ending an open session), the device
    // information receiver and last the video receiver.
    if (receiver_)
        receiver_->stop();
}

void MainWindow::init_ui()
{
    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *main_layout = new QVBoxLayout(central);

    auto *video_group = new QGroupBox("实时视频", this);
    auto *video_layout = new QVBoxLayout(video_group);
    video_label_ = new QLabel(this);
    video_label_->setMinimumSize(640, 480);
    video_label_->setAlignment(Qt::AlignCenter);
    video_label_->setText("等待视频数据...");
    video_label_->setStyleSheet(VIDEO_STYLE);
    // Its style paints every pixel of it (an opaque background under an opaque border), so
    // a new frame repaints the label alone, not the group box's frame behind it as well.
    video_label_->setAttribute(Qt::WA_OpaquePaintEvent);
    // Frames are scaled with their aspect ratio kept before they are set; the label must
    // not stretch them again.
    video_label_->setScaledContents(false);
    video_label_->setTextFormat(Qt::PlainText);
    video_layout->addWidget(video_label_, 0);
    main_layout->addWidget(video_group, 1);

    auto *info_control_layout = new QHBoxLayout();

    auto *gps_layout = add_group(info_control_layout, "GPS 信息", this);
    // The GPS and statistics texts change while video runs, with every frame and every
    // second.
    gps_label_ = make_info_label<BackdropLabel>("纬度: -- \n经度: --\n海拔: --", this);
    gps_layout->addWidget(gps_label_, 0);

    auto *stats_layout = add_group(info_control_layout, "实时统计", this);
    stats_label_ = make_info_label<BackdropLabel>("FPS: 0\n速率: 0 KB/s\n丢包率: 0%", this);
    stats_layout->addWidget(stats_label_, 0);

    auto *device_layout = add_group(info_control_layout, "设备信息", this);
    device_info_label_ =
        make_info_label("分辨率: --x--\n帧率: --\n格式: --\n设备: --\n当前FPS: --\n总帧: --", this);
    hold_device_panel(device_info_label_);
    device_layout->addWidget(device_info_label_, 0);

    auto *btn_layout = add_group(info_control_layout, "控制", this);
    save_frame_btn_ = new QPushButton("📸 保存帧", this);
    record_btn_ = new QPushButton("⏺ 开始录制", this);
    settings_btn_ = new QPushButton("⚙ 设置", this);
    record_btn_->setCheckable(true);
    btn_layout->addWidget(save_frame_btn_, 0);
    btn_layout->addWidget(record_btn_, 0);
    btn_layout->addWidget(settings_btn_, 0);
    btn_layout->addStretch(0);

    main_layout->addLayout(info_control_layout, 0);

    recording_state_label_ = new QLabel(this);
    recording_state_label_->setObjectName("recording_state");
    recording_state_label_->setTextFormat(Qt::PlainText);
    recording_state_label_->hide();
    statusBar()->addPermanentWidget(recording_state_label_);
}

void MainWindow::init_connections()
{
    connect(save_frame_btn_, &QPushButton::clicked, this, &MainWindow::on_save_frame_clicked);
    connect(record_btn_, &QPushButton::toggled, this, &MainWindow::on_record_toggled);
    connect(settings_btn_, &QPushButton::clicked, this, &MainWindow::on_settings_clicked);
}

void MainWindow::create_menus()
{
    QMenu *file_menu = menuBar()->addMenu("文件(&F)");
    QAction *exit_action = file_menu->addAction("退出");
    connect(exit_action, &QAction::triggered, this, &MainWindow::close);

    QMenu *help_menu = menuBar()->addMenu("帮助(&H)");
    QAction *about_action = help_menu->addAction("关于");
    connect(about_action, &QAction::triggered, about_action, [this] {
        QMessageBox::information(this, "关于",
                                 QStringLiteral("Varelon 地面站 v1.0\n"
                                                "\n"
                                                "实时视频接收与记录系统\n"
                                                "视频: UDP %1 (JPEG / YUYV)\n"
                                                "设备信息: UDP %2\n"
                                                "\n"
                                                "© 2026 Varelon 地面站开发团队")
                                     .arg(VIDEO_PORT)
                                     .arg(DEVICE_INFO_PORT));
    });
}

void MainWindow::on_frame_received(const QImage &img, double lat, double lon, double alt)
{
    // One count for the whole program, whichever window shows the frames. It stops at
    // the largest int instead of overflowing.
    static int frame_count = 0;
    if (frame_count < std::numeric_limits<int>::max())
        ++frame_count;

    if (img.isNull()) {
        qWarning() << "收到空图像，帧计数:" << frame_count;
        statusBar()->showMessage("警告: 收到空图像", WARNING_STATUS_MS);
        return;
    }
    qDebug() << "收到图像，帧" << frame_count << "大小:" << img.width() << "x" << img.height()
             << "格式:" << img.format();

    // Kept before any display step, so that a frame the screen cannot show can still be
    // saved by the operator.
    current_image_ = img;
    current_lat_ = lat;
    current_lon_ = lon;
    current_alt_ = alt;

    // Scaled before it becomes a pixmap: the screen-format conversion and the upload then
    // touch the video area's pixels, not the whole frame's.
    const int w = video_label_->width() > 0 ? video_label_->width() : FALLBACK_VIDEO_WIDTH;
    const int h = video_label_->height() > 0 ? video_label_->height() : FALLBACK_VIDEO_HEIGHT;
    const QImage scaled = scale_to_fit(img, QSize(w, h));
    if (scaled.isNull()) {
        qWarning() << "图像缩放失败";
        statusBar()->showMessage("错误: 图像缩放失败", WARNING_STATUS_MS);
        return;
    }
    const QPixmap scaled_pixmap = QPixmap::fromImage(scaled);
    if (scaled_pixmap.isNull()) {
        qWarning() << "QPixmap转换失败";
        statusBar()->showMessage("错误: 图像转换失败", WARNING_STATUS_MS);
        return;
    }
    video_label_->setPixmap(scaled_pixmap);
    video_label_->setText(QString());

    statusBar()->showMessage(
        QString("已接收 %1 帧 | 图像: %2x%3").arg(frame_count).arg(img.width()).arg(img.height()),
        ROUTINE_STATUS_MS);
    gps_label_->setText(gps_text(lat, lon, alt));

    // The recorder only logs its failures; without the recording state the operator would
    // believe frames are being recorded while none reach the disk.
    if (is_recording_ && logger_) {
        const bool saved = logger_->save_frame(img, lat, lon, alt);
        if (saved)
            ++recorded_frames_;
        show_recording_state(saved);
    }
}

// Says, beside the status bar's messages, whether the frames of the open session reach the
// disk; hidden while recording is off.
void MainWindow::show_recording_state(bool frames_reach_disk)
{
    recording_state_label_->setVisible(is_recording_);
    // Restyling repolishes the label; most frames keep the style they had.
    const QString style = frames_reach_disk ? RECORDING_STYLE : RECORDING_FAILURE_STYLE;
    if (recording_state_label_->styleSheet() != style)
        recording_state_label_->setStyleSheet(style);
    recording_state_label_->setText(
        (frames_reach_disk ? QString("● 录制中: 已保存 %1 帧") : QString("⚠ 录制失败: 帧未能写入磁盘 (已保存 %1 帧)"))
            .arg(recorded_frames_));
}

// The video receiver could not bind its port: no frame will ever come. The box may open
// while another window covers the screen (a station already running), so it asks to stay
// on top and raises itself; the video area and the status bar keep saying so afterwards.
void MainWindow::report_video_error(const QString &error_msg)
{
    video_error_ = error_msg;
    video_label_->setText("无法接收视频\n" + error_msg);
    warn("UDP接收错误", error_msg);
    statusBar()->showMessage("错误: " + error_msg);
}

// A modal warning with one OK button, kept above other windows until the operator closes it.
void MainWindow::warn(const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    QTimer::singleShot(0, &box, [&box] {
        box.raise();
        box.activateWindow();
    });
    box.exec();
}

void MainWindow::on_stats_updated(int fps, int kbs)
{
    stats_label_->setText(stats_text(fps, kbs));
}

void MainWindow::on_save_frame_clicked()
{
    if (current_image_.isNull()) {
        warn("警告", "还没有接收到图像");
        return;
    }
    const QString file = QFileDialog::getSaveFileName(this, "保存图像", QString(),
                                                      "JPEG Image (*.jpg);;PNG Image (*.png)");
    if (file.isEmpty())
        return;
    if (save_current_image(file))
        statusBar()->showMessage("图像已保存: " + file);
    else
        statusBar()->showMessage("错误: 图像保存失败: " + file, WARNING_STATUS_MS);
}

// The format follows the file's suffix. JPEG snapshots carry the frame's position like
// the recorded frames; other formats have no place for it and are written as they are.
bool MainWindow::save_current_image(const QString &file) const
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == "jpg" || suffix == "jpeg")
        return save_geotagged_jpeg(current_image_, DEFAULT_JPEG_QUALITY, file,
                                   {current_lat_, current_lon_, current_alt_, QDateTime::currentDateTime()});
    return current_image_.save(file);
}

void MainWindow::on_record_toggled(bool checked)
{
    is_recording_ = checked;
    if (!checked) {
        logger_->end_session();
        record_btn_->setText("⏺ 开始录制");
        show_recording_state(true);
        statusBar()->showMessage("录制已停止");
        return;
    }
    if (logger_->start_session().isEmpty()) {
        // Nothing would be recorded: say so until the operator has read it (the next
        // frame replaces any status message), and put the switch back without running the
        // switch-off path.
        logger_->end_session();
        is_recording_ = false;
        const QSignalBlocker blocker(record_btn_);
        record_btn_->setChecked(false);
        statusBar()->showMessage(QString("错误: ") + RECORDING_REFUSED);
        warn("警告", RECORDING_REFUSED);
        return;
    }
    record_btn_->setText("⏹ 停止录制");
    recorded_frames_ = 0;
    show_recording_state(true);
    statusBar()->showMessage(video_error_.isEmpty() ? "开始录制..." : "开始录制... 但收不到视频帧: " + video_error_);
}

void MainWindow::on_settings_clicked()
{
    QMessageBox::information(this, "设置",
                             "设置功能开发中...\n"
                             "\n"
                             "支持的设置项：\n"
                             "- UDP 绑定端口\n"
                             "- 视频保存路径\n"
                             "- 丢包检测\n"
                             "- GPS 地图显示");
}

void MainWindow::on_device_info_received(const DeviceInfo &info)
{
    latest_device_info_ = info;
    device_info_pacer_.request();
}

// Each refresh replaces the whole text with the latest answer's.
void MainWindow::show_device_info()
{
    device_info_label_->setText(fitted_lines(device_text(latest_device_info_), *device_info_label_));
    statusBar()->showMessage("已更新设备信息", ROUTINE_STATUS_MS);
}
