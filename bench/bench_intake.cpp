// Intake benchmark: what one video datagram costs the receiver.
//
// Table 1 feeds frames of 100, 1,000 and 3,000 chunks straight into the intake and
// compares the cost per datagram with a baseline that only copies the same payloads
// into one preallocated buffer. Table 2 drains datagrams waiting in a real loopback
// socket through the receiver's read path and through a bare recvmmsg loop.
// Every figure is the best of several rounds of thread CPU time; ratios are what to
// compare between runs, since absolute times depend on the machine's load.

#include "GroundReceiver.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QHostAddress>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/socket.h>
#include <vector>

struct GroundReceiverProbe {
    GroundReceiver &rx;
    void feed(const uint8_t *data, size_t len) { rx.process_packet(data, len); }
    void read_ready() { rx.on_udp_read_ready(); }
    uint32_t total_packets() const { return rx.stats_.total_packets; }
};

namespace {

constexpr int ROUNDS = 7;
constexpr size_t PAYLOAD = MAX_PAYLOAD_SIZE;

double thread_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double best_of(const std::function<void()> &setup, const std::function<void()> &work)
{
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        setup();
        const double start = thread_seconds();
        work();
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

// The datagrams of `frames` frames of `chunks` chunks each, full-size payloads. Each
// frame decodes to a 16x16 image, so completion costs the same whatever the frame size.
std::vector<std::vector<uint8_t>> make_datagrams(int frames, int chunks, uint32_t first_id)
{
    static const QByteArray tiny_jpeg = [] {
        QImage image(16, 16, QImage::Format_RGB888);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        return bytes;
    }();
    std::vector<std::vector<uint8_t>> out;
    out.reserve(size_t(frames) * size_t(chunks));
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < chunks; ++c) {
            PacketHeader h{};
            h.magic = VARELON_MAGIC;
            h.frame_id = first_id + uint32_t(f);
            h.total_chunks = uint16_t(chunks);
            h.chunk_index = uint16_t(c);
            h.data_len = uint16_t(PAYLOAD);
            std::vector<uint8_t> d(sizeof h + PAYLOAD, uint8_t(c * 7 + f));
            std::memcpy(d.data(), &h, sizeof h);
            if (c == 0) // a small real image first: the decoder stops at its end marker
                std::memcpy(d.data() + sizeof h, tiny_jpeg.data(), size_t(tiny_jpeg.size()));
            out.push_back(std::move(d));
        }
    }
    return out;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void reassembly_table()
{
    std::printf("Reassembly (in-process intake, %zu-byte payloads)\n", PAYLOAD);
    std::printf("%-14s %14s %14s %10s %12s\n", "chunks/frame", "intake ns/dg", "copy ns/dg", "vs copy",
                "vs 100-chunk");
    constexpr int DATAGRAMS = 30000;
    double per_dg_100 = 0;
    for (int chunks : {100, 1000, 3000}) {
        const int frames = DATAGRAMS / chunks;
        const auto datagrams = make_datagrams(frames, chunks, 1);
        std::vector<uint8_t> sink(datagrams.size() * PAYLOAD);

        GroundReceiver rx(nullptr, 0);
        GroundReceiverProbe probe{rx};
        const double intake = best_of([] {}, [&] {
            for (const auto &d : datagrams)
                probe.feed(d.data(), d.size());
        });
        const double copy = best_of([] {}, [&] {
            size_t offset = 0;
            for (const auto &d : datagrams) {
                std::memcpy(sink.data() + offset, d.data() + sizeof(PacketHeader), PAYLOAD);
                offset += PAYLOAD;
            }
        });
        const double per_dg = intake / double(datagrams.size()) * 1e9;
        const double copy_dg = copy / double(datagrams.size()) * 1e9;
        if (chunks == 100)
            per_dg_100 = per_dg;
        std::printf("%-14d %14.1f %14.1f %9.2fx %11.2fx\n", chunks, per_dg, copy_dg, per_dg / copy_dg,
                    per_dg / per_dg_100);
    }
}

// Datagrams waiting in the kernel for `receiver`, sent from a second socket.
void fill(QUdpSocket &sender, quint16 port, const std::vector<std::vector<uint8_t>> &datagrams)
{
    for (const auto &d : datagrams)
        sender.writeDatagram(reinterpret_cast<const char *>(d.data()), qint64(d.size()), QHostAddress::LocalHost,
                             port);
}

void socket_table()
{
    constexpr int CHUNKS = 100;
    constexpr int FRAMES = 20; // 2,000 datagrams, about 3 MB: fits the enlarged socket buffer
    const auto datagrams = make_datagrams(FRAMES, CHUNKS, 1'000'000);
    QUdpSocket sender;

    GroundReceiver rx(nullptr, 0);
    rx.start();
    // Port 0 let the kernel pick the port; the receiver's socket is its only child socket.
    const auto *socket = rx.findChild<QUdpSocket *>();
    const quint16 port = socket->localPort();
    GroundReceiverProbe probe{rx};
    const double station = best_of([&] { fill(sender, port, datagrams); }, [&] {
        const uint32_t target = probe.total_packets() + uint32_t(datagrams.size());
        while (probe.total_packets() < target)
            probe.read_ready();
    });

    // Bare loop: recvmmsg batches of 64 into receive buffers, each payload copied on
    // into one frame-sized buffer.
    QUdpSocket bare;
    bare.bind(QHostAddress::LocalHost, 0);
    const int fd = int(bare.socketDescriptor());
    const int big = 16 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    std::vector<uint8_t> storage(64 * 65536);
    std::vector<uint8_t> frame(CHUNKS * PAYLOAD);
    const double baseline = best_of([&] { fill(sender, bare.localPort(), datagrams); }, [&] {
        size_t got = 0;
        while (got < datagrams.size()) {
            mmsghdr headers[64];
            iovec iov[64];
            for (int i = 0; i < 64; ++i) {
                iov[i] = {storage.data() + size_t(i) * 65536, 65536};
                std::memset(&headers[i], 0, sizeof headers[i]);
                headers[i].msg_hdr.msg_iov = &iov[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, headers, 64, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                const uint8_t *d = storage.data() + size_t(i) * 65536;
                PacketHeader h;
                std::memcpy(&h, d, sizeof h);
                std::memcpy(frame.data() + size_t(h.chunk_index % CHUNKS) * PAYLOAD, d + sizeof h, h.data_len);
            }
            got += size_t(std::max(n, 0));
        }
    });

    std::printf("\nSocket read path (loopback, %zu datagrams of %zu bytes waiting)\n", datagrams.size(),
                PAYLOAD + sizeof(PacketHeader));
    std::printf("%-28s %14s %10s\n", "path", "ns/datagram", "ratio");
    const double base_dg = baseline / double(datagrams.size()) * 1e9;
    const double station_dg = station / double(datagrams.size()) * 1e9;
    std::printf("%-28s %14.1f %9.2fx\n", "bare recvmmsg + copy", base_dg, 1.0);
    std::printf("%-28s %14.1f %9.2fx\n", "GroundReceiver read loop", station_dg, station_dg / base_dg);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    reassembly_table();
    socket_table();
    return 0;
}
