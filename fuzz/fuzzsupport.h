#ifndef VARELON_FUZZSUPPORT_H
#define VARELON_FUZZSUPPORT_H

#include <QCoreApplication>
#include <QtGlobal>

namespace fuzzsupport {

inline void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Image plug-ins and timers need an application object; the log would only slow the
// fuzzer down, so it is silenced (the texts are checked by the tests).
inline void init_app(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
}

} // namespace fuzzsupport

#endif // VARELON_FUZZSUPPORT_H
