// Helpers shared by the launcher's tests.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <ostream>

// Readable QStrings in the messages of failed expectations.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace launchertest
{

// The one application object of the test process (offscreen platform). It is
// never destroyed: Qt expects it to outlive every widget of the test.
inline QApplication& App()
{
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "launcher_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

// A disc folder with the given cdinfo.ini (UTF-8).
class DiscDir
{
public:
    explicit DiscDir(const QByteArray& ini)
    {
        WriteFile(Path() + QStringLiteral("cdinfo.ini"), ini);
    }
    QString Path() const { return m_dir.path() + u'/'; }

private:
    QTemporaryDir m_dir;
};

inline QString SampleDir()
{
    return QStringLiteral(L350_LAUNCHER_SAMPLE_DIR);
}

} // namespace launchertest
