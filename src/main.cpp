/*
 * Calls keep_frame_memory before QApplication exists, then shows, raises and activates the
 * Fusion-styled main window and runs Qt's event loop.
 */
#include "FrameMemory.h"
#include "MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    keep_frame_memory();
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");

    MainWindow window;
    window.show();
    window.raise();
    window.activateWindow();

    return QApplication::exec();
}
