#ifndef VARELON_MAINWINDOW_H
#define VARELON_MAINWINDOW_H

#include "DataLogger.h"
#include "DeviceInfo.h"
#include "DeviceInfoReceiver.h"
#include "GroundReceiver.h"
#include "RefreshPacer.h"

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <limits>
#include <memory>

// The operator's window: live video, GPS, link statistics, device information and the
// save / record / settings controls. It owns the two receivers and the recorder.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void on_frame_received(const QImage &img, double lat, double lon, double alt);
    void on_stats_updated(int fps, int kbs);
    void on_save_frame_clicked();
    void on_record_toggled(bool checked);
    void on_settings_clicked();
    void on_device_info_received(const DeviceInfo &info);

private:
    void init_ui();
    void init_connections();
    void create_menus();
    bool save_current_image(const QString &file) const;
    void report_video_error(const QString &error_msg);
    void warn(const QString &title, const QString &text);
    void show_recording_state(bool frames_reach_disk);
    void show_device_info();

    QLabel *video_label_ = nullptr;
    QLabel *stats_label_ = nullptr;
    QLabel *gps_label_ = nullptr;
    QLabel *device_info_label_ = nullptr;
    QPushButton *save_frame_btn_ = nullptr;
    QPushButton *record_btn_ = nullptr;
    QPushButton *settings_btn_ = nullptr;
    // Whether recorded frames reach the disk, kept beside the status bar's messages so
    // that the frame-by-frame messages never hide it.
    QLabel *recording_state_label_ = nullptr;
    // Both receivers also have the window as parent object; the members are released
    // before the QMainWindow base goes, so each receiver leaves the child list first
    // and is destroyed exactly once.
    std::shared_ptr<GroundReceiver> receiver_;
    std::shared_ptr<DeviceInfoReceiver> device_info_receiver_;
    std::shared_ptr<DataLogger> logger_;
    QImage current_image_;
    // The position that came with current_image_, for the tags of a JPEG snapshot.
    double current_lat_ = std::numeric_limits<double>::quiet_NaN();
    double current_lon_ = std::numeric_limits<double>::quiet_NaN();
    double current_alt_ = std::numeric_limits<double>::quiet_NaN();
    bool is_recording_ = false;
    uint32_t recorded_frames_ = 0; // frames of the open session that reached the disk
    QString video_error_;          // why the video port could not be bound; empty when it was
    // The latest device information answer, shown on its panel at most ten times a
    // second: a platform may answer at any rate, and each answer then costs the window
    // no more than this copy.
    DeviceInfo latest_device_info_;
    RefreshPacer device_info_pacer_{std::chrono::milliseconds(100), [this] { show_device_info(); }};
};

#endif // VARELON_MAINWINDOW_H
