#include "benchsupport.h"

#include "FrameEncoder.h"
#include "Packetizer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUdpSocket>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Set only when the header is present; count_instructions and callgrind_counts test it to choose
// between real counting and a plain run.
#define VARELON_HAVE_CALLGRIND 1
#endif

namespace {

// A smoke run only shows that the benchmarks work: its rows carry no targets.
bool smoke_run = false;

} // namespace

// Takes --smoke and --callgrind wherever they appear and skips argv[0]; every other argument goes
// to rest in its original order.
BenchArgs parse_bench_args(int argc, char **argv)
{
    BenchArgs args;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--smoke"))
            args.smoke = true;
        else if (arg == QLatin1String("--callgrind"))
            args.callgrind = true;
        else
            args.rest << arg;
    }
    // Kept file-wide so that print_row can drop targets and verdicts without each caller passing
    // the flag.
    smoke_run = args.smoke;
    return args;
}

namespace {

// Seconds as a double from one POSIX clock: 2 s and 500000000 ns give 2.5.
double clock_s(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// With an empty unit the number stands alone, with no trailing space.
std::string with_unit(double v, const std::string &unit)
{
    return unit.empty() ? number_text(v) : number_text(v) + " " + unit;
}

// A small linear congruential generator: the same picture on every machine.
struct Noise {
    quint32 state;
    // Advances the state and maps its upper 16 bits onto -amplitude..amplitude; with amplitude 6
    // the modulus is 13, giving -6 to 6. The same seed always yields the same sequence.
    int next(int amplitude)
    {
        state = state * 1664525u + 1013904223u;
        return int((state >> 16) % quint32(2 * amplitude + 1)) - amplitude;
    }
};

// Datagrams taken per recvmmsg call; BareReceiver keeps this many slots of MAX_DATAGRAM bytes, 4
// MiB in all.
constexpr unsigned int BATCH = 64;
// At least as large as any UDP datagram, so no received datagram is cut short.
constexpr size_t MAX_DATAGRAM = 65536;
// What the station asks the kernel for (see GroundReceiver.cpp).
constexpr int RECEIVE_BUFFER = 16 * 1024 * 1024;

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int clamp_byte(double v)
{
    // Saturates a channel to 0..255 and truncates toward zero, so 255.7 gives 255 and -3 gives 0.
    return v < 0 ? 0 : v > 255 ? 255 : int(v);
}

} // namespace

// Chooses the decimals by magnitude so that about three significant digits show: 123.4 prints
// "123", 12.34 prints "12.3", 1.234 prints "1.23" and 0.1234 prints "0.123". Whole values below
// 1e15 print with no decimals, so 3.0 gives "3".
std::string number_text(double v)
{
    char text[32];
    const double magnitude = std::fabs(v);
    const bool whole = v == std::floor(v) && magnitude < 1e15;
    const char *format = whole || magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : magnitude >= 1 ? "%.2f" : "%.3f";
    std::snprintf(text, sizeof text, format, v);
    return text;
}

double thread_cpu_s()
{
    return clock_s(CLOCK_THREAD_CPUTIME_ID);
}

double process_cpu_s()
{
    return clock_s(CLOCK_PROCESS_CPUTIME_ID);
}

double wall_s()
{
    return clock_s(CLOCK_MONOTONIC);
}

// Builds a mask that holds only `cpu` and applies it to the calling thread.
void pin_current_thread(unsigned int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Prints the word ROW and then eight tab-separated fields: group, figure, value with unit,
// baseline name, base with unit, ratio, target and verdict. Anything absent is shown as '-'. A
// zero base counts as no baseline, which also keeps the ratio from dividing by zero. For example,
// value 3 over base 1.5 prints 2.00x.
void print_row(const Row &row)
{
    const bool has_base = row.base != 0;
    char ratio[32] = "-";
    if (has_base)
        std::snprintf(ratio, sizeof ratio, "%.2fx", row.value / row.base);
    // A row is judged only when it has a target (holds is 0 or 1) and the run is not a smoke run.
    // Otherwise the target shows '-' and the verdict is empty.
    const bool judged = row.holds >= 0 && !smoke_run;
    const char *verdict = !judged ? "" : row.holds ? "holds" : "MISSED";
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.group.c_str(), row.figure.c_str(),
                with_unit(row.value, row.unit).c_str(), row.baseline.empty() ? "-" : row.baseline.c_str(),
                has_base ? with_unit(row.base, row.unit).c_str() : "-", ratio,
                judged ? row.target.c_str() : "-", verdict);
    // Flushed per row, so each line is written out before the next measurement starts, even when
    // stdout is a pipe.
    std::fflush(stdout);
}

Row ratio_row(std::string group, std::string figure, double value, std::string baseline, double base,
              std::string unit, double max_ratio)
{
    // Starts with no target and holds -1; a max_ratio of zero or below leaves it that way. With
    // max_ratio 2, value 3 and base 1.5, the row holds because 3 <= 3, and the target reads "<=
    // 2x".
    Row row{std::move(group), std::move(figure), value, std::move(baseline), base, std::move(unit), {}, -1};
    if (max_ratio > 0) {
        row.target = "<= " + number_text(max_ratio) + "x";
        row.holds = value <= base * max_ratio ? 1 : 0;
    }
    return row;
}

Row with_target(Row row, std::string target, bool holds)
{
    // Replaces any target the row already had, including one set by ratio_row.
    row.target = std::move(target);
    row.holds = holds ? 1 : 0;
    return row;
}

// Collection is switched on only around work, so with --collect-atstart=no only its instructions
// are counted. The dump is then written under label, which callgrind_counts reads back as the map
// key.
void count_instructions(const char *label, void (*work)(void *), void *context)
{
#ifdef VARELON_HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
    work(context);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
#else
    (void)label;
    work(context);
#endif
}

// Reruns this executable under valgrind with --callgrind added and waits with no time limit; its
// stdout is discarded and its stderr passes through. A missing valgrind, an unusable temporary
// directory, a failed wait or a nonzero exit each return an empty map.
std::map<std::string, double> callgrind_counts(const QStringList &arguments)
{
    std::map<std::string, double> counts;
#ifdef VARELON_HAVE_CALLGRIND
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    QTemporaryDir dir;
    if (valgrind.isEmpty() || !dir.isValid())
        return counts;
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.setStandardOutputFile(QProcess::nullDevice());
    run.start(valgrind, QStringList{QStringLiteral("-q"), QStringLiteral("--tool=callgrind"),
                                    QStringLiteral("--collect-atstart=no"),
                                    QStringLiteral("--callgrind-out-file=") + dir.filePath(QStringLiteral("cg.out")),
                                    QCoreApplication::applicationFilePath(), QStringLiteral("--callgrind")}
                            + arguments);
    if (!run.waitForFinished(-1) || run.exitCode() != 0)
        return counts;
    // Each dump is a file of its own, named by the label given to count_instructions.
    for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("cg.out*")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QString label;
        double total = -1;
        QTextStream in(&file);
        // Each file is scanned line by line. A trigger line gives the label, and a totals or
        // summary line gives the count, taken from the second space-separated field; the last of
        // each wins. A file missing either is skipped, and a repeated label overwrites the earlier
        // count.
        for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
            static const QString trigger = QStringLiteral("desc: Trigger: Client Request: ");
            if (line.startsWith(trigger))
                label = line.mid(trigger.size()).trimmed();
            else if (line.startsWith(QLatin1String("totals:")) || line.startsWith(QLatin1String("summary:")))
                total = line.section(QLatin1Char(' '), 1, 1).toDouble();
        }
        if (!label.isEmpty() && total >= 0)
            counts[label.toStdString()] = total;
    }
#else
    (void)arguments; // built without valgrind's headers: nothing to count with
#endif
    return counts;
}

// Each pixel mixes a vertical gradient whose formula changes at half height with sine-cosine
// shading shifted by seed. Blocks lie in every third twelfth of the width, below a wavy line
// between 35% and 55% down. Noise from a Noise seeded with seed is added to all three channels,
// with an extra draw for blue.
QImage camera_picture(const QSize &size, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    Noise noise{seed};
    const int w = size.width();
    const int h = size.height();
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w;
            const double fy = double(y) / h;
            // Sky over ground, a few soft shapes and hard-edged blocks like buildings.
            const double shade = 60 * std::sin(fx * 9 + seed) * std::cos(fy * 7);
            const bool block = (int(fx * 12) % 3 == 0) && fy > 0.45 + 0.1 * std::sin(fx * 20);
            const double r = (fy < 0.5 ? 90 + 100 * fy : 120) + shade + (block ? 50 : 0);
            const double g = (fy < 0.5 ? 140 + 60 * fy : 110 - 40 * fy) + shade * 0.5;
            const double b = (fy < 0.5 ? 220 - 80 * fy : 70) - shade * 0.3 + (block ? -30 : 0);
            // Noise is drawn in row-major order, so changing the loop order would change the
            // picture for a given seed.
            const int n = noise.next(6);
            line[x] = qRgb(clamp_byte(r + n), clamp_byte(g + n), clamp_byte(b + n + noise.next(2)));
        }
    }
    return image;
}

// Encodes with Qt's image writer into the returned QByteArray through a QBuffer, passing quality
// straight to the writer.
QByteArray to_jpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

QByteArray to_yuyv(const QImage &image)
{
    return pack_yuyv(image);
}

std::vector<uint8_t> to_vector(const QByteArray &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<QByteArray> frame_datagrams(const QByteArray &payload, quint32 frame_id)
{
    // Every chunk of the frame shares this stamp: the given frame id, the current wall time in
    // seconds and a fixed GeoPoint. The payload is cut with MAX_PAYLOAD_SIZE as the chunk size.
    const ChunkStamp stamp{frame_id, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0,
                           GeoPoint{39.9042, 116.4074, 120.0}};
    return packetize(payload, stamp, MAX_PAYLOAD_SIZE);
}

void install_quiet_log()
{
    // Replaces the message handler for the rest of the process and ignores every message type.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

void fill(quint16 port, const std::vector<QByteArray> &datagrams)
{
    // The sender is temporary and its socket closes when the call returns, so each fill goes out
    // from a new ephemeral port.
    LoopbackSender(port).send(datagrams);
}

// Connecting the UDP socket fixes the destination, so send passes no address per message; the
// source port stays the same for the sender's lifetime.
LoopbackSender::LoopbackSender(quint16 port)
    : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
{
    const sockaddr_in to = loopback(port);
    ::connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

LoopbackSender::~LoopbackSender()
{
    ::close(fd_);
}

// Each iovec points at the QByteArray's own bytes, so the datagrams must outlive the call.
// sendmmsg sends at most 1024 messages per call and resumes after what it sent; it stops at the
// first call that sends nothing or fails.
void LoopbackSender::send(const std::vector<QByteArray> &datagrams)
{
    std::vector<mmsghdr> headers(datagrams.size());
    std::vector<iovec> iov(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        iov[i] = {const_cast<char *>(datagrams[i].constData()), size_t(datagrams[i].size())};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < headers.size();) {
        const int n = ::sendmmsg(fd_, headers.data() + sent, unsigned(std::min<size_t>(1024, headers.size() - sent)), 0);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
}

// Binding to port 0 lets the kernel pick a free loopback port, which port() reads back.
// SO_RCVBUFFORCE can exceed the system maximum but needs privilege; when it is refused, SO_RCVBUF
// asks for the same size within the limit.
BareReceiver::BareReceiver(size_t frame_bytes)
    : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), storage_(BATCH * MAX_DATAGRAM), frame_(frame_bytes), headers_(BATCH)
{
    const sockaddr_in address = loopback(0);
    ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
}

BareReceiver::~BareReceiver()
{
    ::close(fd_);
}

quint16 BareReceiver::port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    // The port the kernel chose at bind, converted from network byte order.
    return ntohs(address.sin_port);
}

// Points each of the BATCH messages at its own MAX_DATAGRAM slot of storage_ and takes whatever is
// queued without blocking. For each datagram, the header is copied into headers_ and the payload
// into frame_ at chunk_index times MAX_PAYLOAD_SIZE, so chunk 3 lands at 3 * MAX_PAYLOAD_SIZE. A
// chunk that would run past the end of frame_ is not copied, though its header still is.
int BareReceiver::take_batch()
{
    std::array<mmsghdr, BATCH> messages;
    std::array<iovec, BATCH> iov;
    for (size_t i = 0; i < BATCH; ++i) {
        iov[i] = {storage_.data() + i * MAX_DATAGRAM, MAX_DATAGRAM};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // An error such as an empty queue counts as zero datagrams taken.
    const int n = std::max(0, ::recvmmsg(fd_, messages.data(), BATCH, MSG_DONTWAIT, nullptr));
    for (int i = 0; i < n; ++i) {
        const uint8_t *d = storage_.data() + size_t(i) * MAX_DATAGRAM;
        PacketHeader &h = headers_[size_t(i)];
        std::memcpy(&h, d, sizeof h);
        const size_t offset = size_t(h.chunk_index) * MAX_PAYLOAD_SIZE;
        if (offset + h.data_len <= frame_.size())
            std::memcpy(frame_.data() + offset, d + sizeof h, h.data_len);
    }
    return n;
}

// Calls take_batch without waiting until at least count datagrams have arrived. It can take more
// than count when the last batch overshoots.
void BareReceiver::drain(size_t count)
{
    for (size_t got = 0; got < count;)
        got += size_t(take_batch());
}

// Waits at most 50 ms in poll so that done() is checked at least that often. Chunks are counted
// per frame id: a new id, or the first chunk after a finished frame, restarts the count and the
// byte total. Reaching the header's total_chunks reports the frame, so chunks of 1400, 1400 and
// 200 bytes report 3000 on the third.
void BareReceiver::serve(const std::function<bool()> &done, const std::function<void(quint32, size_t)> &on_frame)
{
    quint32 frame_id = 0;
    int chunks = 0;
    size_t bytes = 0;
    while (!done()) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        // Keeps reading while each call fills all BATCH slots, since a full batch means more may
        // still be queued; a short batch ends the burst.
        for (int n = BATCH; n == int(BATCH);) {
            n = take_batch();
            for (int i = 0; i < n; ++i) {
                const PacketHeader &h = headers_[size_t(i)];
                if (chunks == 0 || h.frame_id != frame_id) {
                    frame_id = h.frame_id;
                    chunks = 0;
                    bytes = 0;
                }
                bytes += h.data_len;
                if (++chunks == h.total_chunks) {
                    on_frame(frame_id, bytes);
                    chunks = 0;
                }
            }
        }
    }
}

// pixels_ holds width * height * 4 bytes, one BGRX pixel each. It is allocated here once and
// overwritten by every decode.
TurboDecoder::TurboDecoder(const QSize &size)
    : handle_(tjInitDecompress()), size_(size), pixels_(size_t(size.width()) * size_t(size.height()) * 4)
{
}

TurboDecoder::~TurboDecoder()
{
    tjDestroy(handle_);
}

// Pitch 0 tells TurboJPEG that rows are packed at width times the pixel size. Returns true only
// when tjDecompress2 reports success.
bool TurboDecoder::decode(const uint8_t *jpeg, size_t size)
{
    return tjDecompress2(handle_, jpeg, size, pixels_.data(), size_.width(), 0, size_.height(),
                         TJPF_BGRX, 0)
        == 0;
}

namespace {

// The fields of the /proc/net/udp line of the socket bound to `port`; empty if none.
QList<QByteArray> udp_socket_fields(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    // /proc/net/udp writes the local port as four upper-case hex digits after a colon, so port
    // 5000 is matched as ":1388" at the end of the local address field.
    const QString local_port = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && QString::fromLatin1(fields[1]).endsWith(local_port))
            return fields;
    }
    return {};
}

} // namespace

long socket_drops(quint16 port)
{
    const QList<QByteArray> fields = udp_socket_fields(port);
    // The drops counter is the last column of the line; -1 when no line matches or the file cannot
    // be read.
    return fields.isEmpty() ? -1 : fields.last().toLong();
}

long socket_queued_bytes(quint16 port)
{
    // The tx_queue:rx_queue column, in hexadecimal.
    const QList<QByteArray> fields = udp_socket_fields(port);
    // The part after the colon is parsed as hex, so "00000000:00001A00" gives 6656.
    return fields.isEmpty() ? -1 : fields[4].split(':').value(1).toLong(nullptr, 16);
}

// values is taken by copy because nth_element reorders it.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    // The rank is fraction times the count, truncated and capped at the last index. For 10 values,
    // 0.5 picks index 5, the sixth smallest, and 1.0 picks index 9, the largest.
    const size_t rank = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + qsizetype(rank), values.end());
    return values[rank];
}

quint16 free_udp_port()
{
    // The probe binds to port 0 so the system picks the port, and closes on return so the caller
    // can bind the same port.
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}
