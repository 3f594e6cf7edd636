#include "DataLogger.h"
#include "GeoTag.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

namespace {

constexpr int JPEG_QUALITY = 90;

QString session_dir_path(const QString &data_dir, const QString &session)
{
    return QStringLiteral("%1/%2").arg(data_dir, session);
}

QString log_path(const QString &data_dir, const QString &session)
{
    return QStringLiteral("%1/session_%2.csv").arg(data_dir, session);
}

bool name_taken(const QString &data_dir, const QString &session)
{
    return QFileInfo::exists(session_dir_path(data_dir, session))
        || QFileInfo::exists(log_path(data_dir, session));
}

// Names have one-second resolution, so two sessions started within the same second
// would share a folder and a log; the later one takes a numbered name instead of
// overwriting what the earlier one recorded.
QString first_free_name(const QString &data_dir, const QString &base)
{
    QString name = base;
    for (int n = 2; name_taken(data_dir, name); ++n)
        name = QStringLiteral("%1_%2").arg(base).arg(n);
    return name;
}

// The shortest text that reads back to the same double: the log exists to keep the
// position, and six significant digits would move it by tens of metres. '.' is the
// decimal point in every locale; NaN and infinities print as nan, inf and -inf.
QString csv_number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Seconds since the epoch with their milliseconds, e.g. 1734138307.123.
QString csv_timestamp()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch() / 1000.0, 'f', 3);
}

bool write_frame(const QImage &image, const QString &path, double lat, double lon, double alt)
{
    return save_geotagged_jpeg(image, JPEG_QUALITY, path, {lat, lon, alt, QDateTime::currentDateTime()});
}

} // namespace

DataLogger::DataLogger(const QString &data_dir)
    : data_dir_(data_dir)
{
    // Not fatal: every session start creates the missing folders again.
    ensure_directory();
}

DataLogger::~DataLogger()
{
    end_session();
}

QString DataLogger::start_session()
{
    end_session();
    current_session_ = first_free_name(data_dir_,
                                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")));
    frame_counter_ = 0;

    const QString session_dir = session_dir_path(data_dir_, current_session_);
    if (!QDir().mkpath(session_dir)) {
        qWarning() << "无法创建会话目录:" << session_dir;
        return {};
    }
    if (!create_log_file())
        return {};
    qInfo() << "会话已启动:" << current_session_;
    return current_session_;
}

void DataLogger::end_session()
{
    if (log_stream_)
        log_stream_->flush();
    // The stream goes before the file it writes into.
    log_stream_.reset();
    log_file_.reset();
    current_session_.clear();
}

bool DataLogger::save_frame(const QImage &image, double lat, double lon, double alt)
{
    if (image.isNull() || current_session_.isEmpty())
        return false;

    const QString filename = QStringLiteral("frame_%1.jpg").arg(frame_counter_, 6, 10, QLatin1Char('0'));
    const QString session_dir = session_dir_path(data_dir_, current_session_);
    const QString filepath = QStringLiteral("%1/%2").arg(session_dir, filename);
    const bool written = write_frame(image, filepath, lat, lon, alt)
        || (recreate_session_dir(session_dir) && write_frame(image, filepath, lat, lon, alt));
    if (!written) {
        qWarning() << "无法保存图像:" << filepath;
        return false;
    }
    // Only a frame that is on disk gets its line, flushed at once so that a crash
    // loses at most the line being written.
    if (log_stream_) {
        *log_stream_ << frame_counter_ << ',' << csv_timestamp() << ',' << csv_number(lat) << ','
                     << csv_number(lon) << ',' << csv_number(alt) << ',' << filename << '\n';
        log_stream_->flush();
    }
    ++frame_counter_;
    return true;
}

void DataLogger::save_stats(int fps, int kbs, double packet_loss)
{
    if (!log_stream_)
        return;
    *log_stream_ << "# FPS: " << fps << ", KB/s: " << kbs << ", PacketLoss: " << csv_number(packet_loss)
                 << "%\n";
    log_stream_->flush();
}

// A session folder removed while recording would otherwise fail every later frame: it is
// made again and the frame tried once more. A regular file standing at the folder's name
// keeps it from being made, and the frame fails as before. When the data folder went with
// it, the open log went too (unlinked while open, its rows would reach no file): a new log
// is opened at its path, from the header on. The rows written before are lost with the
// folder; the frames saved before carry their position and time in their EXIF tags.
bool DataLogger::recreate_session_dir(const QString &session_dir)
{
    if (QFileInfo(session_dir).isDir() || !QDir().mkpath(session_dir))
        return false;
    qWarning() << "会话目录已重新创建:" << session_dir;
    if (log_stream_ && !QFileInfo::exists(log_file_->fileName())) {
        log_stream_.reset();
        if (create_log_file())
            qWarning() << "日志文件已随目录丢失，已重新创建:" << log_file_->fileName();
    }
    return true;
}

bool DataLogger::ensure_directory()
{
    return QDir().mkpath(data_dir_);
}

bool DataLogger::create_log_file()
{
    const QString path = log_path(data_dir_, current_session_);
    log_file_ = std::make_unique<QFile>(path);
    // NewOnly: the name was free a moment ago, and a log that appeared since is not ours
    // to truncate.
    if (!log_file_->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly)) {
        qWarning() << "无法创建日志文件:" << path;
        return false;
    }
    log_stream_ = std::make_unique<QTextStream>(log_file_.get());
    *log_stream_ << "FrameID,Timestamp,Latitude,Longitude,Altitude,ImageFile\n";
    return true;
}
