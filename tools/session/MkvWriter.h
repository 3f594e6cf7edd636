#ifndef VARELON_SESSION_MKVWRITER_H
#define VARELON_SESSION_MKVWRITER_H

#include <QString>
#include <QtGlobal>
#include <memory>

struct AVFormatContext;
struct AVPacket;

// A Matroska file of the recorded frames as they are on disk: one MJPEG track holding
// each frame's bytes unchanged, with its time since the first frame in milliseconds, and
// one UTF-8 subtitle track with a cue per frame that lasts until the next frame. The
// file is written under a temporary name beside its own and renamed when complete.
//
// Each frame is held until the next one arrives, which tells how long it lasts; the last
// one lasts as long as the one before it. Two frames in memory, whatever the length.
class MkvWriter {
public:
    MkvWriter(QString path, QString title, qint64 start_ms);
    ~MkvWriter();
    MkvWriter(const MkvWriter &) = delete;
    MkvWriter &operator=(const MkvWriter &) = delete;

    // Reads the frame from `frame_path`. The first frame opens the file with its picture
    // size. `time_ms` must not go back. False with `error` set when the frame could not be
    // read (the file is still good) or the file could not be written (it is not).
    bool add_frame(const QString &frame_path, qint64 time_ms, const QString &cue, QString &error);
    bool finish(QString &error);
    bool failed() const { return failed_; }

private:
    struct Pending;

    bool open(const QByteArray &first_frame, QString &error);
    bool write_pending(qint64 duration_ms, QString &error);
    bool write_packet(AVPacket *packet, int stream, qint64 pts_ms, qint64 duration_ms, QString &error);
    bool fail(QString &error, const QString &what, int code);
    void discard();

    QString path_;
    QString temp_path_;
    QString title_;
    qint64 start_ms_;
    AVFormatContext *format_ = nullptr;
    std::unique_ptr<Pending> pending_;
    qint64 last_duration_ms_ = 0;
    bool failed_ = false;
};

#endif // VARELON_SESSION_MKVWRITER_H
