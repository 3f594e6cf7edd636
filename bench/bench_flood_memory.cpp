// Memory under a hostile flood: a sender opens new frames that never complete
// (1,422-byte payloads, total_chunks 65535, a new frame id in every datagram) for a
// number of seconds, while a GroundReceiver on the same machine takes them in. Prints
// how much the peak resident memory of the process grew, against the cap on the memory
// that incomplete frames may hold.
//
// Usage: bench_flood_memory [--smoke] [seconds]   (default 5; smoke 1)

#include "benchsupport.h"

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(argc, argv);
    install_quiet_log();
    const int seconds = args.smoke ? 1 : args.rest.isEmpty() ? 5 : args.rest.first().toInt();

    GroundReceiver rx(nullptr, 0);
    rx.start();
    const quint16 port = rx.findChild<QUdpSocket *>()->localPort();
    const long before = peak_rss_kib();

    std::atomic<uint64_t> sent{0};
    std::thread sender(flood, port, seconds, std::ref(sent));
    QTimer::singleShot(seconds * 1000 + 500, &app, &QCoreApplication::quit);
    app.exec();
    sender.join();

    const double growth_mib = double(peak_rss_kib() - before) / 1024.0;
    print_row(ratio_row("memory", "peak resident memory growth, " + std::to_string(seconds) + " s of " +
                            std::to_string(sent.load() / 1000) + "k never-completing chunks",
                        growth_mib, "cap on incomplete frames", MAX_PENDING_FRAME_BYTES / 1048576.0, "MiB", 0));
    return 0;
}
