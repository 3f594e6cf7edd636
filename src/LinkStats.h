#ifndef VARELON_LINKSTATS_H
#define VARELON_LINKSTATS_H

#include <cstddef>
#include <cstdint>

// The link counters of the video receiver, and the rule for its statistics report:
// frames decoded and bytes received since the last report, reported about once a second.
struct LinkStats {
    // A report is due once this long has passed since the last one. The one-second timer
    // keeps its cadence, so the tick after a late one comes early by as much: a tick a
    // little early still reports, or the next report would carry two seconds' worth of
    // frames as "FPS"; one bunched right behind a late tick leaves its counts to the
    // next report rather than show a fraction of a second as a rate. Counts are never
    // scaled by the window's length.
    static constexpr uint64_t MIN_REPORT_WINDOW_MS = 900;

    struct Report {
        int fps;
        int kbs;
    };

    void count_datagram(size_t len) { count_datagrams(1, uint32_t(len)); }
    void count_datagrams(uint32_t packets, uint32_t bytes)
    {
        total_packets += packets;
        total_bytes += bytes;
        bytes_this_second += bytes;
    }
    void count_frame()
    {
        total_frames += 1;
        frames_this_second += 1;
    }
    void count_dropped(uint32_t frames) { dropped_frames += frames; }

    // Whether a report is due at now_ms; if so, fills it in and starts the next window.
    bool take_report(uint64_t now_ms, Report &report)
    {
        if (now_ms - last_stats_time < MIN_REPORT_WINDOW_MS)
            return false;
        report = {int(frames_this_second), int(bytes_this_second >> 10)};
        frames_this_second = 0;
        bytes_this_second = 0;
        last_stats_time = now_ms;
        return true;
    }

    // The 32-bit counters wrap on overflow.
    uint32_t total_packets = 0;
    uint32_t total_bytes = 0;
    uint32_t total_frames = 0;
    uint32_t dropped_frames = 0;
    uint32_t frames_this_second = 0;
    uint32_t bytes_this_second = 0;
    uint64_t last_stats_time = 0;
};

#endif // VARELON_LINKSTATS_H
