// What the launcher asks of the desktop: message boxes, opening files,
// starting programs, the "Open with" chooser and the PDF viewer check. The
// window talks to the desktop only through this interface, so tests can
// stand in for it.
#pragma once

#include <QString>

class QWidget;

enum class MessageKind {
    kOk,            // a plain message with an OK button
    kQuestionOk,    // question icon, OK only
    kQuestionYesNo, // question icon, Yes and No
};

enum class OpenResult {
    kOpened,
    kNoAssociation, // no application is registered for the file's type
    kFailed,        // any other failure
};

class CDiscMenuShell
{
public:
    virtual ~CDiscMenuShell() = default;

    // Shows a modal message box owned by owner (may be null); true for OK or Yes.
    virtual bool MessageBox(QWidget* owner, const QString& text, const QString& caption,
                            MessageKind kind) = 0;
    // True when an application is registered for application/pdf.
    virtual bool IsPdfViewerRegistered() = 0;
    // Opens a file or a URL: a program file is started directly, anything
    // else is handed to its registered application.
    virtual OpenResult Open(QWidget* owner, const QString& target) = 0;
    // Lets the user choose an installed application for the file and opens
    // the file with it.
    virtual void OpenWith(QWidget* owner, const QString& path) = 0;
};
