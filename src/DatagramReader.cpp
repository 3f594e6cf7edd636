#include "DatagramReader.h"

#include <QHostAddress>
#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Datagrams fetched by one recvmmsg call.
constexpr unsigned int DATAGRAMS_PER_BATCH = 64;
// Time the read loop may spend on batches before the event loop gets a turn, so that
// repaints and timers keep running under a flood (see read). Longer than
// one batch: every turn of the event loop costs three more system calls.
constexpr std::chrono::milliseconds READ_SLICE{4};
// Largest UDP payload over IPv4; every receive buffer holds a whole datagram.
constexpr size_t MAX_DATAGRAM_SIZE = 65536;
// Kernel receive buffer asked for: a platform sends each frame as one burst, and a
// 1080p YUYV frame is about 2,900 datagrams (some 7 MB of kernel buffer space), far
// more than the usual 208 KB default holds while the event loop is busy.
constexpr int SOCKET_RECEIVE_BUFFER = 16 * 1024 * 1024;

// SO_RCVBUFFORCE passes the system's rmem_max where the process may (as root);
// elsewhere SO_RCVBUF gets as much as rmem_max allows.
void enlarge_receive_buffer(int fd)
{
    const int size = SOCKET_RECEIVE_BUFFER;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Qt asks the kernel for each datagram's destination address and hop limit on every UDP
// socket it binds (for QNetworkDatagram); the kernel then prepares that information for
// every datagram, though the batched reads take no control data and nothing here reads
// it.
void skip_packet_information(int fd)
{
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &off, sizeof off);
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &off, sizeof off);
}

} // namespace

// Receive buffers for batched reads: one recvmmsg call fetches up to a batch of
// datagrams instead of three system calls per datagram.

class DatagramReader::Batch {
public:
    Batch()
        : storage_(DATAGRAMS_PER_BATCH * MAX_DATAGRAM_SIZE)
    {
        for (unsigned int i = 0; i < DATAGRAMS_PER_BATCH; ++i) {
            iov_[i].iov_base = storage_.data() + i * MAX_DATAGRAM_SIZE;
            iov_[i].iov_len = MAX_DATAGRAM_SIZE;
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
            headers_[i].msg_hdr.msg_name = &senders_[i];
        }
    }

    // Reads up to max_count pending datagrams without blocking; returns how many.
    unsigned int receive(int fd, unsigned int max_count)
    {
        // The kernel writes back only the lengths and flags; the rest stays as it was set.
        for (unsigned int i = 0; i < max_count; ++i)
            headers_[i].msg_hdr.msg_namelen = sizeof senders_[i];
        const int n = ::recvmmsg(fd, headers_.data(), max_count, MSG_DONTWAIT, nullptr);
        const unsigned int count = n > 0 ? unsigned(n) : 0;
        for (unsigned int i = 0; i < count; ++i) {
            datagrams_[i] = {storage_.data() + i * MAX_DATAGRAM_SIZE, headers_[i].msg_len,
                             make_sender_id(ntohl(senders_[i].sin_addr.s_addr), ntohs(senders_[i].sin_port))};
        }
        return count;
    }

    const Datagram *datagrams() const { return datagrams_.data(); }
    uint8_t *spare() { return storage_.data(); }

private:
    std::vector<uint8_t> storage_;
    std::array<iovec, DATAGRAMS_PER_BATCH> iov_{};
    std::array<mmsghdr, DATAGRAMS_PER_BATCH> headers_{};
    std::array<sockaddr_in, DATAGRAMS_PER_BATCH> senders_{};
    std::array<Datagram, DATAGRAMS_PER_BATCH> datagrams_{};
};

DatagramReader::DatagramReader(QUdpSocket &socket, const QTimer &due_timer, Handler handler)
    : socket_(socket)
    , due_timer_(due_timer)
    , handler_(std::move(handler))
{
    resume_timer_.setSingleShot(true);
    resume_timer_.setInterval(0);
    QObject::connect(&resume_timer_, &QTimer::timeout, [this] {
        last_timer_turn_ = std::chrono::steady_clock::now();
        read();
    });
}

DatagramReader::~DatagramReader() = default;

void DatagramReader::prepare()
{
    enlarge_receive_buffer(int(socket_.socketDescriptor()));
    skip_packet_information(int(socket_.socketDescriptor()));
    if (!batch_)
        batch_ = std::make_unique<Batch>();
}

// Batches follow one another while datagrams keep coming, for one time slice at most.
// Then, or as soon as the one-second timer is due, the event loop gets a turn and the
// loop carries on from a zero timer with Qt's read notifier left off. That is for Qt's
// GLib event loop, which fires timers again only once a turn finds nothing else to do:
// carrying on from a posted event, or from a notifier that is ready again at once, would
// hold back every timer for as long as a flood lasts. For the same reason a drained
// socket re-arms the notifier only if the timers had a turn within the last slice. The
// one-second timer must not come late: its statistics report covers the time since the
// last tick, and a tick held back by a flood would carry more than a second's counts.
void DatagramReader::read()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The timer is asked once per read: each question costs a clock reading and a walk of
    // Qt's timer list, and a slice holds a few dozen batches.
    const int until_due_ms = due_timer_.remainingTime();
    const Clock::time_point due =
        until_due_ms < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(until_due_ms);
    const Clock::time_point slice_end = std::min(start + READ_SLICE, due);
    while (socket_.state() == QAbstractSocket::BoundState) {
        const unsigned int count = batch_->receive(int(socket_.socketDescriptor()), DATAGRAMS_PER_BATCH);
        if (count != 0)
            handler_(batch_->datagrams(), count);
        const Clock::time_point now = Clock::now();
        const bool drained = count < DATAGRAMS_PER_BATCH;
        if (drained && now - last_timer_turn_ < READ_SLICE) {
            rearm_notifier();
            return;
        }
        if (drained || now >= slice_end) {
            resume_timer_.start();
            return;
        }
    }
}

// Qt switches the socket's read notifier off on every notification and on again only
// through its own read call, so a drained batch ends with one such call. A datagram
// that arrived since the batch is read by it and processed like any other.
void DatagramReader::rearm_notifier()
{
    if (socket_.state() != QAbstractSocket::BoundState)
        return;
    QHostAddress address;
    quint16 port = 0;
    const qint64 n =
        socket_.readDatagram(reinterpret_cast<char *>(batch_->spare()), MAX_DATAGRAM_SIZE, &address, &port);
    if (n < 0)
        return;
    const Datagram datagram{batch_->spare(), size_t(n), make_sender_id(address.toIPv4Address(), port)};
    handler_(&datagram, 1);
}
