/*
 * Runs the session tool on the command-line arguments, writing to stdout and stderr; its result is
 * the exit code.
 */
#include "SessionCli.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return run_session_tool(QCoreApplication::arguments(), out, err);
}
