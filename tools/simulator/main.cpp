// varelon_sim: plays the camera platform for the ground station.

#include "DeviceInfoServer.h"
#include "SimOptions.h"
#include "Simulator.h"

#include <QGuiApplication>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Only written by the signal handler and only read by the polling timer; a volatile sig_atomic_t
// is the type a handler may safely set.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

QString progress_line(const SimStats &stats, double fps, double kbs)
{
    return QStringLiteral("frames %1  %2 fps  %3 KB/s  faults %4  send errors %5")
        .arg(stats.frames)
        .arg(fps, 0, 'f', 1)
        .arg(kbs, 0, 'f', 1)
        .arg(stats.faults.total())
        .arg(stats.send_errors);
}

QString summary(const SimOptions &options, const SimStats &stats, double elapsed_s)
{
    const double kb = double(stats.bytes) / 1024.0;
    // Keeps the rates finite when no time was measured, for example when the clock never started.
    const double seconds = std::max(elapsed_s, 1e-9);
    const FaultCounts &f = stats.faults;
    return QStringLiteral("varelon_sim: %1 frames (%2 datagrams, %3 KB) sent to %4 port %5 in %6 s: "
                          "%7 fps, %8 KB/s\n")
               .arg(stats.frames)
               .arg(stats.datagrams)
               .arg(kb, 0, 'f', 1)
               .arg(options.host.toString())
               .arg(options.port)
               .arg(elapsed_s, 0, 'f', 1)
               .arg(stats.frames / seconds, 0, 'f', 1)
               .arg(kb / seconds, 0, 'f', 1)
        + QStringLiteral("varelon_sim: faults (seed %1): %2 lost, %3 duplicated, %4 reordered, "
                         "%5 bad magic, %6 bad length, %7 wrong total_chunks; %8 send errors\n")
              .arg(options.seed)
              .arg(f.lost)
              .arg(f.duplicated)
              .arg(f.reordered)
              .arg(f.bad_magic)
              .arg(f.bad_length)
              .arg(f.wrong_total)
              .arg(stats.send_errors);
}

} // namespace

int main(int argc, char *argv[])
{
    // Pictures are drawn off screen: the simulator needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varelon_sim"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    // Exit codes: 0 for help, 2 for bad options or an unusable source, 1 for a device-port bind
    // failure or a failed run.
    const ParseOutcome parsed = parse_options(QCoreApplication::arguments());
    if (parsed.kind == ParseOutcome::Kind::Help) {
        out << parsed.text;
        return 0;
    }
    if (parsed.kind == ParseOutcome::Kind::Error) {
        err << "varelon_sim: " << parsed.text << "\nTry 'varelon_sim --help'.\n";
        return 2;
    }
    const SimOptions &options = parsed.options;
    QString error;
    const std::unique_ptr<Simulator> sim = Simulator::create(options, error);
    if (!sim) {
        err << "varelon_sim: " << error << "\n";
        return 2;
    }
    // Built after the simulator because it serves the simulator's camera description.
    DeviceInfoServer device_info(sim->camera(), options.device_info_port);
    if (!device_info.start()) {
        err << "varelon_sim: cannot bind the device information port " << options.device_info_port
            << ": " << device_info.error_string() << "\n";
        return 1;
    }
    // With an interval of 0, the server only answers requests and never announces.
    if (options.device_info_interval_s > 0.0)
        device_info.announce_every(options.device_info_interval_s, options.host);

    const bool on_terminal = isatty(fileno(stdout));
    // Progress is shown whenever stdout is a terminal, and on request otherwise.
    const bool show_progress = options.progress || on_terminal;
    QObject::connect(sim.get(), &Simulator::rateMeasured, [&](double fps, double kbs) {
        // The device counters are refreshed every second even when no progress is shown.
        device_info.set_counters(float(fps), sim->stats().frames);
        if (!show_progress)
            return;
        // On a terminal the line rewrites itself; in a log it becomes one line a second.
        const QString line = progress_line(sim->stats(), fps, kbs);
        if (on_terminal)
            out << '\r' << line << "\x1b[K";
        else
            out << line << '\n';
        out.flush();
    });
    int exit_code = 0;
    // A normal finish leaves exit_code at 0; only the failed handler sets it to 1.
    QObject::connect(sim.get(), &Simulator::finished, &app, &QCoreApplication::quit);
    QObject::connect(sim.get(), &Simulator::failed, [&](const QString &message) {
        err << "varelon_sim: " << message << "\n";
        exit_code = 1;
        QCoreApplication::quit();
    });

    // The handlers only set a flag, because only async-signal-safe work belongs in a handler; the
    // 100 ms poll quits the loop, so the summary is still printed after an interrupt.
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    QTimer stop_poll;
    QObject::connect(&stop_poll, &QTimer::timeout, [] {
        if (stop_requested)
            QCoreApplication::quit();
    });
    stop_poll.start(100);

    // The connections are made first because start can emit failed at once when the source port
    // cannot be bound.
    sim->start();
    app.exec();
    // Ends the line that kept rewriting itself on the terminal.
    if (show_progress && on_terminal)
        out << '\n';
    err.flush();
    // Printed however the loop ended: a finish, a failure or a stop signal.
    out << summary(options, sim->stats(), sim->elapsed_s());
    return exit_code;
}
