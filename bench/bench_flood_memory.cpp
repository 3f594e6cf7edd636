// Memory under a hostile flood: a sender opens new frames that never complete
// (1,422-byte payloads, total_chunks 65535, a new frame id in every datagram) for a
// number of seconds, while a GroundReceiver on the same machine takes them in. Prints
// the peak resident memory of the process, against the resident memory before the flood.
//
// Usage: bench_flood_memory [seconds]   (default 10)

#include "GroundReceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Plain sockets in a thread of its own, so that the flood does not wait for the
// receiver's event loop.
void flood(quint16 port, int seconds, std::atomic<uint64_t> &sent)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> datagram(sizeof(PacketHeader) + MAX_PAYLOAD_SIZE, 0x5a);
    PacketHeader h{};
    h.magic = VARELON_MAGIC;
    h.total_chunks = 65535;
    h.data_len = MAX_PAYLOAD_SIZE;
    QElapsedTimer clock;
    clock.start();
    uint32_t id = 0;
    while (clock.elapsed() < seconds * 1000LL) {
        h.frame_id = ++id;
        h.chunk_index = uint16_t(id % 65535);
        std::memcpy(datagram.data(), &h, sizeof h);
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0)
            sent.fetch_add(1, std::memory_order_relaxed);
    }
    close(fd);
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

    GroundReceiver rx(nullptr, 0);
    rx.start();
    const quint16 port = rx.findChild<QUdpSocket *>()->localPort();
    const long before = peak_rss_kib();

    std::atomic<uint64_t> sent{0};
    std::thread sender(flood, port, seconds, std::ref(sent));
    QTimer::singleShot(seconds * 1000 + 500, &app, &QCoreApplication::quit);
    app.exec();
    sender.join();

    std::printf("flood of %d s: %llu datagrams sent (%.0f MB of payload)\n", seconds,
                static_cast<unsigned long long>(sent.load()), double(sent.load()) * MAX_PAYLOAD_SIZE / 1e6);
    std::printf("peak resident memory: %.1f MiB (%.1f MiB before the flood)\n", double(peak_rss_kib()) / 1024.0,
                double(before) / 1024.0);
    return 0;
}
