/*
 * Declares a session recorder that cannot be copied: it owns a log file and a text stream through
 * unique pointers, and keeps the data folder, the current session and a frame counter that starts
 * at zero.
 */
#ifndef VARELON_DATALOGGER_H
#define VARELON_DATALOGGER_H

#include <QFile>
#include <QImage>
#include <QString>
#include <QTextStream>
#include <cstdint>
#include <memory>

// Records sessions: a folder of numbered JPEG frames and a CSV log beside it.
class DataLogger {
public:
    explicit DataLogger(const QString &data_dir);
    ~DataLogger();

    // Deleted, so the one owned file and its stream never have two holders.
    DataLogger(const DataLogger &) = delete;
    DataLogger &operator=(const DataLogger &) = delete;

    QString start_session();
    void end_session();
    bool save_frame(const QImage &image, double lat, double lon, double alt);
    void save_stats(int fps, int kbs, double packet_loss);

private:
    bool ensure_directory();
    bool create_log_file();
    bool recreate_session_dir(const QString &session_dir);

    QString data_dir_;
    QString current_session_;
    std::unique_ptr<QFile> log_file_;
    std::unique_ptr<QTextStream> log_stream_;
    uint32_t frame_counter_ = 0;
};

#endif // VARELON_DATALOGGER_H
