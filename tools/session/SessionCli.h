#ifndef VARELON_SESSION_SESSIONCLI_H
#define VARELON_SESSION_SESSIONCLI_H

#include <QStringList>
#include <QTextStream>

// Exit codes of varelon_session.
constexpr int EXIT_ALL_WELL = 0;
constexpr int EXIT_PROBLEMS = 1;
constexpr int EXIT_BAD_USE = 2;

// The whole command line (program name first): reports go to `out`, errors and progress
// to `err`; returns the exit code.
int run_session_tool(const QStringList &arguments, QTextStream &out, QTextStream &err);

#endif // VARELON_SESSION_SESSIONCLI_H
