// The launcher's desktop on Linux: Qt message boxes, the desktop's opener
// (xdg-open through QDesktopServices) for documents, programs on the disc
// started directly, and the installed applications of the XDG desktop entries
// for the "Open with" chooser and the PDF viewer check.
#pragma once

#include "disc_menu_shell.h"

#include <QString>
#include <QStringList>

#include <vector>

struct DesktopApplication {
    QString strId;   // desktop file id, e.g. "org.gnome.Evince.desktop"
    QString strName; // Name of the entry
    QString strExec; // Exec line, unescaped
    QStringList mimeTypes;
};

// The folders searched for desktop entries, most important first:
// $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS/applications.
QStringList DesktopApplicationDirs();

// Every application entry (Type=Application, not Hidden, not for a terminal,
// with a runnable TryExec) of the folders, the first of equal ids winning.
std::vector<DesktopApplication> ReadDesktopApplications(const QStringList& dirs);

// The applications that declare one of the MIME types, in the order of the types.
std::vector<DesktopApplication> ApplicationsForTypes(const std::vector<DesktopApplication>& apps,
                                                     const QStringList& mimeTypes);

// The MIME type of a file followed by its aliases and ancestors (without the
// catch-all application/octet-stream).
QStringList MimeTypesForFile(const QString& path);

// The program and its arguments for opening file with an Exec line (field
// codes %f %F %u %U %c %%; the file is appended when there is none); empty
// when the line is malformed.
QStringList ExpandExecLine(const QString& exec, const QString& file, const QString& name);

class CDesktopShell : public CDiscMenuShell
{
public:
    // Applications of the user's desktop (DesktopApplicationDirs at start).
    CDesktopShell();
    // Applications of the given folders only.
    explicit CDesktopShell(QStringList applicationDirs);

    bool MessageBox(QWidget* owner, const QString& text, const QString& caption,
                    MessageKind kind) override;
    bool IsPdfViewerRegistered() override;
    OpenResult Open(QWidget* owner, const QString& target) override;
    void OpenWith(QWidget* owner, const QString& path) override;

private:
    std::vector<DesktopApplication> ApplicationsForFile(const QString& path) const;

    QStringList m_applicationDirs;
};
