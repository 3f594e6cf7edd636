#ifndef VARELON_DATAGRAMREADER_H
#define VARELON_DATAGRAMREADER_H

#include "FrameBuffer.h"

#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Reads the video socket: batches of datagrams per system call, each batch handed with
// every datagram's sender to the handler, a receive buffer that holds a burst of frames,
// and fair turns for the event loop while a flood lasts.
class DatagramReader {
public:
    struct Datagram {
        const uint8_t *data;
        size_t len;
        SenderId sender;
    };
    // Called with the datagrams of one read, in the order they arrived.
    using Handler = std::function<void(const Datagram *datagrams, size_t count)>;

    // `due_timer` is the timer that must never come late because of a flood.
    DatagramReader(QUdpSocket &socket, const QTimer &due_timer, Handler handler);
    ~DatagramReader();
    DatagramReader(const DatagramReader &) = delete;
    DatagramReader &operator=(const DatagramReader &) = delete;

    // Once the socket is bound: its receive buffer and the read buffers.
    void prepare();
    // Reads what is pending, until drained or the time slice is used up.
    void read();

private:
    class Batch;
    void rearm_notifier();

    QUdpSocket &socket_;
    const QTimer &due_timer_;
    Handler handler_;
    std::unique_ptr<Batch> batch_;
    // Carries the read loop on after the event loop had a turn, and when it last did so.
    QTimer resume_timer_;
    std::chrono::steady_clock::time_point last_timer_turn_;
};

#endif // VARELON_DATAGRAMREADER_H
