#ifndef VARELON_REFRESHPACER_H
#define VARELON_REFRESHPACER_H

#include <QTimer>
#include <chrono>
#include <functional>

// Runs a refresh at most once per interval: a request after a quiet interval refreshes at
// once, and all requests that come within an interval are served by one refresh at its
// end. Whatever the refresh shows is then the latest state, however fast requests come.
class RefreshPacer {
public:
    RefreshPacer(std::chrono::milliseconds interval, std::function<void()> refresh);

    void request();

private:
    void on_interval_end();

    std::function<void()> refresh_;
    QTimer timer_;
    bool pending_ = false;
};

#endif // VARELON_REFRESHPACER_H
