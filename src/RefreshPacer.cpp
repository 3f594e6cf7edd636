/*
 * Throttles refreshes with one single-shot timer: request refreshes and starts it when idle,
 * otherwise sets pending_ for on_interval_end to serve.
 */
#include "RefreshPacer.h"

RefreshPacer::RefreshPacer(std::chrono::milliseconds interval, std::function<void()> refresh)
    : refresh_(std::move(refresh))
{
    timer_.setSingleShot(true);
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { on_interval_end(); });
}

void RefreshPacer::request()
{
    if (timer_.isActive()) {
        pending_ = true;
        return;
    }
    refresh_();
    timer_.start();
}

void RefreshPacer::on_interval_end()
{
    // Nothing came during the interval, so the timer stays stopped.
    if (!pending_)
        return;
    pending_ = false;
    refresh_();
    timer_.start();
}
