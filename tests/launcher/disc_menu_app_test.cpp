// One launcher per user, and the desktop entries behind "Open with" and the
// PDF viewer check.
#include "desktop_shell.h"
#include "disc_menu_app.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace
{

// A second CInstanceLock on the same path, even in the same process, finds the lock held until its
// holder is destroyed. A path in a folder that does not exist gives kUnavailable instead.
TEST(InstanceLockTest, SecondLauncherFindsTheLockHeld)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/DiscMenu.lock");
    {
        CInstanceLock first;
        ASSERT_EQ(first.Acquire(path), CInstanceLock::Result::kAcquired);
        CInstanceLock second;
        EXPECT_EQ(second.Acquire(path), CInstanceLock::Result::kHeldElsewhere);
    }
    // Released with its holder.
    CInstanceLock again;
    // Both earlier locks were destroyed at the closing brace, so the path can be taken again.
    EXPECT_EQ(again.Acquire(path), CInstanceLock::Result::kAcquired);
    CInstanceLock nowhere;
    EXPECT_EQ(nowhere.Acquire(QStringLiteral("/nonexistent/dir/DiscMenu.lock")),
              CInstanceLock::Result::kUnavailable);
}

// Another holder already has the lock that the app looks for under XDG_RUNTIME_DIR, so
// InitInstance must return 0 before it creates any window or message.
TEST(InstanceLockTest, SecondStartEndsWithoutWindow)
{
    launchertest::App();
    QTemporaryDir runtime;
    const launchertest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    const QString lockPath = CDiscMenuApp::LockPath(QStringLiteral("DiscMenu"));
    // Checks that LockPath really resolves into the temporary runtime folder. Otherwise the lock
    // held below would not be the one the app tries.
    EXPECT_TRUE(lockPath.startsWith(runtime.path()));
    CInstanceLock running;
    ASSERT_EQ(running.Acquire(lockPath), CInstanceLock::Result::kAcquired);

    // Would block in a modal window if it got that far.
    class NoShell : public CDiscMenuShell
    {
    public:
        bool MessageBox(QWidget*, const QString&, const QString&, MessageKind) override
        {
            ADD_FAILURE() << "no message expected";
            return false;
        }
        bool IsPdfViewerRegistered() override { return false; }
        OpenResult Open(QWidget*, const QString&) override { return OpenResult::kFailed; }
        void OpenWith(QWidget*, const QString&) override {}
    } shell;
    CDiscMenuApp app(QStringLiteral("DiscMenu"), launchertest::SampleDir(), shell);
    // 0 means the app stops at once; a modal message would have hit ADD_FAILURE through NoShell.
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

// Of the seven entries only two survive. editor is hidden by the user's Hidden=true entry of the
// same id, term needs a terminal, gone's TryExec file is missing, and link is not an Application.
// The entry in the kde subfolder gets the id "kde-reader.desktop".
TEST(DesktopShellTest, ApplicationsFromDesktopEntries)
{
    QTemporaryDir home;
    QTemporaryDir system;
    using launchertest::WriteFile;
    const QString userApps = home.path() + QStringLiteral("/applications/");
    const QString systemApps = system.path() + QStringLiteral("/applications/");
    WriteFile(systemApps + QStringLiteral("viewer.desktop"),
              "[Desktop Entry]\nType=Application\nName=PDF Viewer\nExec=viewer %U\n"
              "MimeType=application/pdf;image/png;\n");
    WriteFile(systemApps + QStringLiteral("editor.desktop"),
              "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"/opt/my editor\" --open %f\n"
              "MimeType=text/plain;\n");
    WriteFile(systemApps + QStringLiteral("term.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vi\nExec=vi %f\nTerminal=true\n"
              "MimeType=text/plain;\n");
    WriteFile(systemApps + QStringLiteral("gone.desktop"),
              "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone %f\n"
              "TryExec=/nonexistent/gone\nMimeType=application/pdf;\n");
    WriteFile(systemApps + QStringLiteral("kde/reader.desktop"),
              "[Desktop Entry]\nType=Application\nName=Reader\nExec=reader\n"
              "MimeType=application/pdf;\n");
    // The user's entry of the same id hides the system's.
    WriteFile(userApps + QStringLiteral("editor.desktop"),
              "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %f\nHidden=true\n");
    WriteFile(userApps + QStringLiteral("link.desktop"),
              "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.com\n");

    const std::vector<DesktopApplication> apps = ReadDesktopApplications({userApps, systemApps});
    QStringList ids;
    for (const DesktopApplication& app : apps) {
        ids.push_back(app.strId);
    }
    EXPECT_EQ(
        ids, (QStringList{QStringLiteral("kde-reader.desktop"), QStringLiteral("viewer.desktop")}));

    // Both the viewer and the reader list application/pdf.
    const std::vector<DesktopApplication> pdf =
        ApplicationsForTypes(apps, {QStringLiteral("application/pdf")});
    ASSERT_EQ(pdf.size(), 2u);
    // text/plain had only the hidden editor and the terminal entry, so nothing is found.
    EXPECT_TRUE(ApplicationsForTypes(apps, {QStringLiteral("text/plain")}).empty());

    // The shell takes the folders of the environment when it starts. The
    // environment is back before the shell looks up types: the toolkit's
    // type database reads the same variables and keeps what it finds.
    std::optional<CDesktopShell> shell;
    {
        launchertest::ScopedEnv env;
        env.Set("XDG_DATA_HOME", home.path());
        env.Set("XDG_DATA_DIRS", system.path());
        // The user folder comes first, and "/applications" is added to each of the two roots.
        EXPECT_EQ(DesktopApplicationDirs(),
                  (QStringList{home.path() + QStringLiteral("/applications"),
                               system.path() + QStringLiteral("/applications")}));
        shell.emplace();
    }
    // The check reads the entries again on each call: after both PDF entries are removed, the same
    // shell reports none.
    EXPECT_TRUE(shell->IsPdfViewerRegistered());
    QFile::remove(systemApps + QStringLiteral("viewer.desktop"));
    QFile::remove(systemApps + QStringLiteral("kde/reader.desktop"));
    EXPECT_FALSE(shell->IsPdfViewerRegistered());
}

// Discs are often mounted with every file executable: only an ELF image or a
// "#!" script is started as a program, any other file goes to its application.
TEST(DesktopShellTest, OnlyRealProgramsAreStarted)
{
    // The type lookups of Open need an application object.
    launchertest::App();
    QTemporaryDir disc;
    QTemporaryDir noApps;
    struct Case {
        const char* name;
        QByteArray contents;
        OpenResult expected;
    };
    // All three files get mode 0555 below. Only the "#!" script runs, and the text and PDF files
    // find no application because the shell's only folder is empty.
    const Case cases[] = {
        {"readme.txt", "Read me first.\n", OpenResult::kNoAssociation},
        {"manual.pdf", "%PDF-1.4\n", OpenResult::kNoAssociation},
        {"setup.sh", "#!/bin/sh\nexit 0\n", OpenResult::kOpened},
    };
    CDesktopShell shell({noApps.path()});
    for (const Case& c : cases) {
        const QString path = disc.path() + u'/' + QString::fromLatin1(c.name);
        launchertest::WriteFile(path, c.contents);
        // 0555 makes every file executable, as on a disc mounted that way, so the executable bit
        // alone cannot decide.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0555), 0);
        EXPECT_EQ(shell.Open(nullptr, path), c.expected) << c.name;
    }
}

// %f, %F and the bare line give the plain path, while %U gives the percent-encoded URL. %c becomes
// the name passed in, %i %k %d are dropped and %% gives one %. Quotes group words and may hold
// escaped quotes. An unterminated quote or an empty line gives an empty list.
TEST(DesktopShellTest, ExecLineExpansion)
{
    const QString file = QStringLiteral("/media/cdrom/My Manual.pdf");
    const QString url = QStringLiteral("file:///media/cdrom/My%20Manual.pdf");
    struct Case {
        const char* exec;
        QStringList args;
    };
    const Case cases[] = {
        {"viewer %f", {QStringLiteral("viewer"), file}},
        {"viewer %U", {QStringLiteral("viewer"), url}},
        {"viewer", {QStringLiteral("viewer"), file}},
        {"\"/opt/my app/run\" --file=%f --name %c",
         {QStringLiteral("/opt/my app/run"), QStringLiteral("--file=") + file,
          QStringLiteral("--name"), QStringLiteral("App")}},
        {"viewer %i %k %d --percent=100%% %F",
         {QStringLiteral("viewer"), QStringLiteral("--percent=100%"), file}},
        {"sh -c \"echo \\\"$1\\\"\" %f",
         {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo \"$1\""), file}},
        {"viewer \"unterminated %f", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandExecLine(QString::fromLatin1(c.exec), file, QStringLiteral("App")), c.args)
            << c.exec;
    }
}

TEST(DesktopShellTest, MimeTypesOfAFile)
{
    launchertest::App();
    // The type comes from the extension alone: the file does not exist.
    const QStringList pdf = MimeTypesForFile(QStringLiteral("/media/cdrom/readme.pdf"));
    ASSERT_FALSE(pdf.isEmpty());
    EXPECT_EQ(pdf.front(), QStringLiteral("application/pdf"));
    const QStringList source = MimeTypesForFile(QStringLiteral("/media/cdrom/main.c"));
    // For a C source the list includes text/plain as a parent type, while the generic octet-stream
    // type is left out.
    EXPECT_TRUE(source.contains(QStringLiteral("text/plain")));
    EXPECT_FALSE(source.contains(QStringLiteral("application/octet-stream")));
}

} // namespace
