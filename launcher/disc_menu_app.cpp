/*
 * Keeps to one running launcher per user and runs its menu dialog. InitInstance first takes a lock
 * file in the user's runtime folder through CInstanceLock, whose descriptor keeps a non-blocking
 * exclusive flock for as long as the app object lives. It then builds the dialog in the system's
 * default language and runs it modally.
 */
#include "disc_menu_app.h"

#include "disc_menu_dlg.h"
#include "language.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CInstanceLock::~CInstanceLock()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

CInstanceLock::Result CInstanceLock::Acquire(const QString& path)
{
    // A second call while the lock is held succeeds without reopening.
    if (m_fd >= 0) {
        return Result::kAcquired;
    }
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes open fail on a symbolic link; O_CLOEXEC keeps programs started later from
    // inheriting the descriptor and with it the lock.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Result::kUnavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // Only EWOULDBLOCK means another process holds the lock.
        return error == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kUnavailable;
    }
    m_fd = fd;
    return Result::kAcquired;
}

CDiscMenuApp::CDiscMenuApp(const QString& appName, const QString& discDir, CDiscMenuShell& shell)
    : m_strAppName(appName), m_strDiscDir(discDir), m_shell(shell)
{
}

QString CDiscMenuApp::LockPath(const QString& appName)
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + u'/' + appName +
           QStringLiteral(".lock");
}

int CDiscMenuApp::InitInstance()
{
    // Without a usable runtime folder the launcher still runs, unguarded.
    if (m_lock.Acquire(LockPath(m_strAppName)) == CInstanceLock::Result::kHeldElsewhere) {
        return 0;
    }
    CDiscMenuDlg dlg(m_strDiscDir, SystemDefaultLanguageId(), m_shell);
    // False when cdinfo.ini is missing: the process still ends with 0.
    if (!dlg.OnInitDialog()) {
        return 0;
    }
    dlg.exec();
    return 0;
}
