// DiscMenu: the start program of the driver disc.
//
//   DiscMenu [DISC_FOLDER]
//
// DISC_FOLDER is the folder with cdinfo.ini; by default the program's own folder.
#include "desktop_shell.h"
#include "disc_menu_app.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const QString discDir = args.size() > 1 ? QFileInfo(args[1]).absoluteFilePath()
                                            : QApplication::applicationDirPath();
    const QString appName = QFileInfo(QApplication::applicationFilePath()).completeBaseName();
    CDesktopShell shell;
    CDiscMenuApp theApp(appName, discDir, shell);
    return theApp.InitInstance();
}
