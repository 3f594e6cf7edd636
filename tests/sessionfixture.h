#ifndef VARELON_SESSIONFIXTURE_H
#define VARELON_SESSIONFIXTURE_H

// For the tests of varelon_session: a session recorded the way the station records one,
// the tool run in-process, and the other programs that read its files.

#include "DataLogger.h"
#include "GroundReceiver.h"
#include "SessionCli.h"
#include "Simulator.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace sessionfixture {

struct Recorded {
    QString data_dir;
    QString name;

    QString folder() const { return QStringLiteral("%1/%2").arg(data_dir, name); }
    QString csv() const { return QStringLiteral("%1/session_%2.csv").arg(data_dir, name); }
};

// The simulator's test pattern sent over UDP on 127.0.0.1 to a real GroundReceiver,
// every decoded frame saved by a real DataLogger, as the window does while recording.
inline Recorded record_session(const QString &data_dir, quint32 frames)
{
    DataLogger logger(data_dir);
    const Recorded recorded{data_dir, logger.start_session()};
    SimOptions options;
    options.port = testsupport::free_udp_port();
    options.frames = frames;
    options.device_info_port = testsupport::free_udp_port();
    options.device_info_interval_s = 0.0;
    GroundReceiver receiver(nullptr, options.port);
    QObject::connect(&receiver, &GroundReceiver::frameDecoded,
                     [&logger](const QImage &image, double lat, double lon, double alt) {
                         logger.save_frame(image, lat, lon, alt);
                     });
    receiver.start();
    QString error;
    const std::unique_ptr<Simulator> simulator = Simulator::create(options, error);
    if (!simulator)
        return {};
    bool done = false;
    QObject::connect(simulator.get(), &Simulator::finished, [&done] { done = true; });
    simulator->start();
    if (!QTest::qWaitFor([&done] { return done; }, 60000))
        return {};
    // The last frame's datagrams are read by the receiver in its next turns.
    QTest::qWait(200);
    logger.end_session();
    return recorded;
}

struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

// varelon_session's command line, run in this process.
inline Outcome run_tool(const QStringList &arguments)
{
    Outcome outcome;
    QTextStream out(&outcome.out);
    QTextStream err(&outcome.err);
    outcome.code = run_session_tool(QStringList{QStringLiteral("varelon_session")} + arguments, out, err);
    return outcome;
}

// Another program, run to its end; its standard output.
inline Outcome run_program(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Outcome outcome;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return outcome;
    outcome.code = process.exitCode();
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

inline QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The frame lines of a log, without the header.
inline QList<QByteArray> frame_lines(const QString &csv)
{
    QList<QByteArray> lines = file_bytes(csv).split('\n');
    lines.removeAll(QByteArray());
    lines.removeFirst();
    return lines;
}

// A copy of the recorded session in another data folder, to damage.
inline Recorded copy_session(const Recorded &from, const QString &data_dir)
{
    const Recorded to{data_dir, from.name};
    QDir().mkpath(to.folder());
    QFile::copy(from.csv(), to.csv());
    for (const QString &name : QDir(from.folder()).entryList(QDir::Files))
        QFile::copy(QStringLiteral("%1/%2").arg(from.folder(), name), QStringLiteral("%1/%2").arg(to.folder(), name));
    return to;
}

} // namespace sessionfixture

#endif // VARELON_SESSIONFIXTURE_H
