// Helpers shared by the launcher's tests.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// Sets environment variables for its lifetime; the former values (or their
// absence) come back when it ends.
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const QString& value) { Set(name, value); }
    ~ScopedEnv()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second.has_value()) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const char* name, const QString& value)
    {
        Save(name);
        ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
    void Unset(const char* name)
    {
        Save(name);
        ::unsetenv(name);
    }

private:
    void Save(const char* name)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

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
