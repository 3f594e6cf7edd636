#ifndef VARELON_LOGTHROTTLE_H
#define VARELON_LOGTHROTTLE_H

#include <QDebug>
#include <cstdint>

// Bounds one kind of log line under a flood: the first lines of each period are
// written as always, the rest are only counted, and whoever ends the period writes one
// line saying how many were left out. A link in normal operation never reaches the
// bound, so its log is unchanged; a hostile one cannot fill the disk or hold the event
// loop with writing.
class LogThrottle {
public:
    explicit LogThrottle(uint32_t lines_per_period) : limit_(lines_per_period) {}

    // Whether the next line of this kind is written.
    bool admit()
    {
        if (written_ < limit_) {
            ++written_;
            return true;
        }
        ++suppressed_;
        return false;
    }

    // Ends the period, writing one line at `level` with the number of lines of this
    // kind that were left out in it, if any.
    void end_period(QtMsgType level, const char *kind)
    {
        if (suppressed_ != 0) {
            const QMessageLogger logger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC);
            (level == QtWarningMsg ? logger.warning() : logger.debug()) << "已省略" << suppressed_ << "条日志:" << kind;
        }
        written_ = 0;
        suppressed_ = 0;
    }

private:
    uint32_t limit_;
    uint32_t written_ = 0;
    uint32_t suppressed_ = 0;
};

#endif // VARELON_LOGTHROTTLE_H
