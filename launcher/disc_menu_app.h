// CDiscMenuApp: the launcher program. One launcher runs at a time per user:
// the first holds a lock file in the user's runtime folder, a second start
// ends at once without a window.
#pragma once

#include "disc_menu_shell.h"

#include <QString>

class CInstanceLock
{
public:
    enum class Result { kAcquired, kHeldElsewhere, kUnavailable };

    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Takes the lock of the file at path without waiting. The lock goes with
    // this object or with the process, however it ends.
    Result Acquire(const QString& path);

private:
    int m_fd = -1;
};

class CDiscMenuApp
{
public:
    // appName: the program's file name without extension; discDir: the folder
    // with cdinfo.ini.
    CDiscMenuApp(const QString& appName, const QString& discDir, CDiscMenuShell& shell);

    // Runs the launcher; returns the program's exit code.
    int InitInstance();

    // The lock file of appName in the user's runtime folder.
    static QString LockPath(const QString& appName);

private:
    QString m_strAppName;
    QString m_strDiscDir;
    CDiscMenuShell& m_shell;
    CInstanceLock m_lock;
};
