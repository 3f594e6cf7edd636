/*
 * Writes a Matroska file from frame files without re-encoding. Each add_frame reads a frame into a
 * packet, and the first also opens the muxer on the temporary path with that frame's size. The
 * frame waits as Pending until the next one's time gives its duration; then it and its cue go out
 * as a video and a subtitle packet with the same timing. finish flushes the last frame, writes the
 * trailer and renames the temporary file; any write failure goes through fail, which marks the
 * writer failed and deletes the partial file.
 */
#include "MkvWriter.h"
#include "JpegProbe.h"
#include "TrackText.h"

#include <QFile>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

// Stream indices follow the order in which open creates the two streams.
constexpr int VIDEO = 0;
constexpr int SUBTITLES = 1;
constexpr AVRational MILLISECONDS{1, 1000};

struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// The frame's bytes straight into a packet's own buffer: no copy on the way to the muxer.
Packet read_frame(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    const qint64 size = file.size();
    Packet packet(av_packet_alloc());
    // av_new_packet takes an int size; a zero-byte frame is refused as well.
    if (!packet || size <= 0 || size > INT_MAX || av_new_packet(packet.get(), int(size)) < 0
        || file.read(reinterpret_cast<char *>(packet->data), size) != size) {
        error = QStringLiteral("cannot read %1: empty or unreadable").arg(path);
        return nullptr;
    }
    // Every MJPEG frame decodes on its own, so each is a key frame.
    packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

Packet text_packet(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    Packet packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), int(utf8.size())) < 0)
        return nullptr;
    std::copy(utf8.begin(), utf8.end(), packet->data);
    packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

QString av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

} // namespace

struct MkvWriter::Pending {
    Packet frame;
    QString cue;
    qint64 pts_ms = 0;
};

// "trip.mkv" is written as "trip.mkv.part" until finish renames it.
MkvWriter::MkvWriter(QString path, QString title, qint64 start_ms)
    : path_(std::move(path)), temp_path_(path_ + QStringLiteral(".part")), title_(std::move(title)),
      start_ms_(start_ms)
{
}

MkvWriter::~MkvWriter()
{
    discard();
}

// Always false, which lets callers return it directly and lets write_packet use it in `code >= 0
// || fail(...)`.
bool MkvWriter::fail(QString &error, const QString &what, int code)
{
    error = QStringLiteral("%1 %2: %3").arg(what, temp_path_, av_text(code));
    failed_ = true;
    discard();
    return false;
}

void MkvWriter::discard()
{
    // Nothing to do once finish has freed the context, so the destructor leaves a finished file
    // alone.
    if (!format_)
        return;
    if (format_->pb)
        avio_closep(&format_->pb);
    avformat_free_context(format_);
    format_ = nullptr;
    QFile::remove(temp_path_);
}

bool MkvWriter::open(const QByteArray &first_frame, QString &error)
{
    const QSize size = jpeg_size(first_frame);
    if (size.isEmpty()) {
        error = QStringLiteral("the first frame is no readable JPEG");
        failed_ = true;
        return false;
    }
    const QByteArray temp = QFile::encodeName(temp_path_);
    int code = avformat_alloc_output_context2(&format_, nullptr, "matroska", temp.constData());
    if (code < 0)
        return fail(error, QStringLiteral("cannot create"), code);
    AVStream *video = avformat_new_stream(format_, nullptr);
    AVStream *subtitles = avformat_new_stream(format_, nullptr);
    if (!video || !subtitles)
        return fail(error, QStringLiteral("cannot create"), AVERROR(ENOMEM));
    // The muxer may change these in avformat_write_header; write_packet rescales from milliseconds
    // to whatever the stream ends with.
    video->time_base = subtitles->time_base = MILLISECONDS;
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    video->codecpar->width = size.width();
    video->codecpar->height = size.height();
    subtitles->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    subtitles->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    av_dict_set(&subtitles->metadata, "title", "position", 0);
    av_dict_set(&format_->metadata, "title", title_.toUtf8().constData(), 0);
    av_dict_set(&format_->metadata, "creation_time", utc_text(start_ms_).toUtf8().constData(), 0);
    if ((code = avio_open(&format_->pb, temp.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(error, QStringLiteral("cannot create"), code);
    if ((code = avformat_write_header(format_, nullptr)) < 0)
        return fail(error, QStringLiteral("cannot write"), code);
    return true;
}

bool MkvWriter::add_frame(const QString &frame_path, qint64 time_ms, const QString &cue, QString &error)
{
    if (failed_) {
        error = QStringLiteral("%1 was not written").arg(path_);
        return false;
    }
    // A frame that cannot be read does not set failed_, so the output stays usable for later
    // frames.
    Packet frame = read_frame(frame_path, error);
    if (!frame)
        return false;
    // fromRawData does not copy; the packet still owns the bytes throughout open.
    if (!format_ && !open(QByteArray::fromRawData(reinterpret_cast<const char *>(frame->data), frame->size), error))
        return false;
    const qint64 pts_ms = time_ms - start_ms_;
    // The held frame lasts until this one: held at 40 ms with this one at 90 ms, it gets 50 ms.
    if (pending_ && !write_pending(pts_ms - pending_->pts_ms, error))
        return false;
    pending_ = std::make_unique<Pending>(Pending{std::move(frame), cue, pts_ms});
    return true;
}

bool MkvWriter::write_pending(qint64 duration_ms, QString &error)
{
    // Kept for the last frame in finish; with only one frame it stays 0.
    last_duration_ms_ = duration_ms;
    Packet cue = text_packet(pending_->cue);
    if (!cue)
        return fail(error, QStringLiteral("cannot write"), AVERROR(ENOMEM));
    const qint64 pts_ms = pending_->pts_ms;
    // The cue is written only if its frame was.
    const bool written = write_packet(pending_->frame.get(), VIDEO, pts_ms, duration_ms, error)
        && write_packet(cue.get(), SUBTITLES, pts_ms, duration_ms, error);
    pending_.reset();
    return written;
}

bool MkvWriter::write_packet(AVPacket *packet, int stream, qint64 pts_ms, qint64 duration_ms, QString &error)
{
    packet->stream_index = stream;
    // MJPEG has no frame reordering, so decode and presentation times agree.
    packet->pts = packet->dts = pts_ms;
    packet->duration = duration_ms;
    av_packet_rescale_ts(packet, MILLISECONDS, format_->streams[stream]->time_base);
    const int code = av_interleaved_write_frame(format_, packet);
    return code >= 0 || fail(error, QStringLiteral("cannot write"), code);
}

bool MkvWriter::finish(QString &error)
{
    // Calling finish before any frame ends with "no frame to write" and leaves failed_ unset.
    if (failed_ || !format_) {
        error = failed_ ? QStringLiteral("%1 was not written").arg(path_) : QStringLiteral("no frame to write");
        return false;
    }
    if (pending_ && !write_pending(last_duration_ms_, error))
        return false;
    int code = av_write_trailer(format_);
    if (code < 0)
        return fail(error, QStringLiteral("cannot write"), code);
    if ((code = avio_closep(&format_->pb)) < 0)
        return fail(error, QStringLiteral("cannot write"), code);
    avformat_free_context(format_);
    format_ = nullptr;
    // rename() replaces an earlier export in one step; QFile::rename would not overwrite.
    if (std::rename(QFile::encodeName(temp_path_).constData(), QFile::encodeName(path_).constData()) != 0) {
        // Taken before QFile::remove can change errno; fail cannot remove the file here because
        // format_ is already null.
        const int code_of_rename = AVERROR(errno);
        QFile::remove(temp_path_);
        return fail(error, QStringLiteral("cannot rename"), code_of_rename);
    }
    return true;
}
