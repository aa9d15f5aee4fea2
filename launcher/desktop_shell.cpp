/*
 * Finds installed applications by reading XDG desktop entries, and opens disc targets for the
 * launcher. Open passes URLs and documents to QDesktopServices and starts programs on the disc
 * directly. Before passing a document on, it uses the MIME database and the desktop entries to
 * check that some application declares the file's type, so the caller can fall back to OpenWith.
 * OpenWith lists the matching applications, or all of them, in a dialog and starts the chosen one
 * with its Exec line expanded by ExpandExecLine. Nothing is cached: each lookup rereads the
 * folders given at construction.
 */
#include "desktop_shell.h"

#include "cd.h"
#include "menu_translation.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <utility>

namespace
{

// An unset variable and one set to an empty string both give fallback; a set value is decoded with
// the local 8-bit encoding.
QString EnvOr(const char* name, const QString& fallback)
{
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? QString::fromLocal8Bit(value) : fallback;
}

// Undoes the escapes of a desktop entry's string values.
QString UnescapeValue(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept, so "a\" stays "a\"
        // while "a\sb" becomes "a b".
        if (value[i] != u'\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        default:
            out += next; // "\\" and anything else
            break;
        }
    }
    return out;
}

// Reads the entry at path into app and tells whether it is an application that may be offered.
// Only keys of the [Desktop Entry] group count, so keys of action groups are skipped. A localised
// key such as Name[de] matches none of the compared names, so the unlocalised Name is used.
bool ReadDesktopEntry(const QString& path, const QString& id, DesktopApplication& app)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream stream(&file);
    bool inEntry = false;
    QString type;
    QString tryExec;
    bool hidden = false;
    bool terminal = false;
    // app is reset first so that no field of an earlier entry carries over; on false the caller
    // discards it anyway.
    app = DesktopApplication{id, {}, {}, {}};
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // eq <= 0 also skips a line that starts with '=' and so has no key.
        if (!inEntry || eq <= 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Type")) {
            type = value;
        } else if (key == QLatin1String("Name")) {
            app.strName = UnescapeValue(value);
        } else if (key == QLatin1String("Exec")) {
            app.strExec = UnescapeValue(value);
        } else if (key == QLatin1String("TryExec")) {
            tryExec = UnescapeValue(value);
        } else if (key == QLatin1String("MimeType")) {
            // The list usually ends in ';', and SkipEmptyParts drops the empty piece after it.
            app.mimeTypes = value.split(u';', Qt::SkipEmptyParts);
        } else if (key == QLatin1String("Hidden")) {
            hidden = value == QLatin1String("true");
        } else if (key == QLatin1String("Terminal")) {
            terminal = value == QLatin1String("true");
        }
    }
    // Links, folders, hidden entries, terminal programs and entries without a command are all
    // rejected.
    if (type != QLatin1String("Application") || hidden || terminal || app.strExec.isEmpty()) {
        return false;
    }
    // TryExec is looked up on PATH first and then taken as a path; an entry whose program is not
    // installed is dropped.
    if (!tryExec.isEmpty() && QStandardPaths::findExecutable(tryExec).isEmpty() &&
        !QFileInfo(tryExec).isExecutable()) {
        return false;
    }
    // An entry without Name is listed under its id, e.g. "foo.desktop".
    if (app.strName.isEmpty()) {
        app.strName = id;
    }
    return true;
}

// A program the system can start by itself: an executable file that is an ELF
// image or a script with "#!". Discs are often mounted with every file
// executable, so the permission alone does not tell a program from a document.
bool IsProgramFile(const QFileInfo& info)
{
    if (!info.isFile() || !info.isExecutable()) {
        return false;
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // A file shorter than four bytes fails the ELF test, but "#!" needs only the first two bytes.
    const QByteArray head = file.read(4);
    return head.startsWith("#!") || head == QByteArray("\177ELF");
}

// Starts app on path detached, so the program outlives the launcher; false when the Exec line is
// malformed or leaves no program, or the start fails.
bool StartApplication(const DesktopApplication& app, const QString& path)
{
    const QStringList args = ExpandExecLine(app.strExec, path, app.strName);
    if (args.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(args.front(), args.mid(1));
}

} // namespace

QStringList DesktopApplicationDirs()
{
    QStringList dirs;
    // With neither variable set this gives ~/.local/share/applications,
    // /usr/local/share/applications and /usr/share/applications.
    dirs.push_back(EnvOr("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share")) +
                   QStringLiteral("/applications"));
    const QString dataDirs = EnvOr("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    // Empty pieces, as in "a::b", are skipped.
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        dirs.push_back(dir + QStringLiteral("/applications"));
    }
    return dirs;
}

std::vector<DesktopApplication> ReadDesktopApplications(const QStringList& dirs)
{
    std::vector<DesktopApplication> apps;
    QSet<QString> seen;
    for (const QString& dir : dirs) {
        QStringList files;
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files.push_back(it.next());
        }
        // Sorting gives a fixed order within a folder; across folders the order of dirs is kept.
        files.sort();
        for (const QString& file : files) {
            // Entries in subfolders get ids that join the folder names with '-', e.g.
            // kde/foo.desktop becomes kde-foo.desktop.
            QString id = QDir(dir).relativeFilePath(file);
            id.replace(u'/', u'-');
            // The id is marked before the entry is read, so an earlier entry that ReadDesktopEntry
            // rejects still shadows equal ids further down.
            if (seen.contains(id)) {
                continue;
            }
            seen.insert(id); // a hidden entry also hides those of lower folders
            DesktopApplication app;
            if (ReadDesktopEntry(file, id, app)) {
                apps.push_back(std::move(app));
            }
        }
    }
    return apps;
}

std::vector<DesktopApplication> ApplicationsForTypes(const std::vector<DesktopApplication>& apps,
                                                     const QStringList& mimeTypes)
{
    std::vector<DesktopApplication> found;
    QSet<QString> taken;
    // Looping over the types on the outside lists applications for the file's own type before
    // those that only declare an alias or ancestor. taken keeps an application that declares
    // several of the types from appearing twice; matching ignores case.
    for (const QString& type : mimeTypes) {
        for (const DesktopApplication& app : apps) {
            if (!taken.contains(app.strId) && app.mimeTypes.contains(type, Qt::CaseInsensitive)) {
                taken.insert(app.strId);
                found.push_back(app);
            }
        }
    }
    return found;
}

QStringList MimeTypesForFile(const QString& path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    QStringList types{type.name()};
    types += type.aliases();
    types += type.allAncestors();
    // Most types have application/octet-stream as an ancestor; keeping it would match every
    // application declaring it to any file.
    types.removeAll(QStringLiteral("application/octet-stream"));
    types.removeDuplicates();
    return types;
}

QStringList ExpandExecLine(const QString& exec, const QString& file, const QString& name)
{
    // Split into arguments: blanks separate, double quotes group, and inside
    // quotes a backslash takes the next character literally.
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    // Tabs separate words like blanks do.
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                // Inside quotes, "a\"b" gives a"b, and a backslash that ends the line is kept
                // literally.
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == u'"') {
            quoted = true;
            inWord = true;
        } else if (c == u' ' || c == u'\t') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    // An unclosed quote makes the whole line malformed.
    if (quoted) {
        return {};
    }
    if (inWord) {
        words.push_back(word);
    }

    const QString url =
        HasUrlScheme(file)
            ? file
            : QString::fromUtf8(
                  QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toEncoded());
    QStringList args;
    bool fileGiven = false;
    for (const QString& w : words) {
        QString arg;
        bool drop = false;
        for (qsizetype i = 0; i < w.size(); ++i) {
            // A '%' that ends a word is copied as it is.
            if (w[i] != u'%' || i + 1 == w.size()) {
                arg += w[i];
                continue;
            }
            const QChar code = w[++i];
            switch (code.unicode()) {
            case u'f':
            case u'F':
                arg += file;
                fileGiven = true;
                break;
            case u'u':
            case u'U':
                arg += url;
                fileGiven = true;
                break;
            case u'c':
                arg += name;
                break;
            case u'%':
                arg += u'%';
                break;
            case u'i':
            case u'k':
                // %i and %k expand to nothing; only a word made of just that code is dropped, so
                // --icon=%i keeps --icon=.
                drop = w.size() == 2;
                break;
            default:
                break; // deprecated codes are removed
            }
        }
        // A word that starts with '%' and expands to nothing, such as a lone %d, is removed
        // instead of being passed as an empty argument.
        if (!drop && !(arg.isEmpty() && w.startsWith(u'%'))) {
            args.push_back(arg);
        }
    }
    // A line made only of field codes leaves no program to run.
    if (args.isEmpty()) {
        return {};
    }
    // Without %f, %F, %u or %U the file is appended, e.g. "viewer --x" gives viewer, --x, file.
    if (!fileGiven) {
        args.push_back(file);
    }
    return args;
}

CDesktopShell::CDesktopShell() : m_applicationDirs(DesktopApplicationDirs()) {}

CDesktopShell::CDesktopShell(QStringList applicationDirs)
    : m_applicationDirs(std::move(applicationDirs))
{
}

// Rereads every desktop entry on each call.
std::vector<DesktopApplication> CDesktopShell::ApplicationsForFile(const QString& path) const
{
    return ApplicationsForTypes(ReadDesktopApplications(m_applicationDirs), MimeTypesForFile(path));
}

bool CDesktopShell::MessageBox(QWidget* owner, const QString& text, const QString& caption,
                               MessageKind kind)
{
    // Any kind other than kOk gets the question icon, including kQuestionOk with its single Ok
    // button.
    const QMessageBox::Icon icon =
        kind == MessageKind::kOk ? QMessageBox::NoIcon : QMessageBox::Question;
    const QMessageBox::StandardButtons buttons =
        kind == MessageKind::kQuestionYesNo ? (QMessageBox::Yes | QMessageBox::No)
                                            : QMessageBox::StandardButtons(QMessageBox::Ok);
    QMessageBox box(icon, caption, text, buttons, owner);
    const int result = box.exec();
    // True only when the box ends with Yes or Ok.
    return result == QMessageBox::Yes || result == QMessageBox::Ok;
}

bool CDesktopShell::IsPdfViewerRegistered()
{
    // Only application/pdf and its aliases are looked up, not its ancestors, so an application
    // that declares just a parent type does not count as a PDF viewer.
    const QMimeType pdf = QMimeDatabase().mimeTypeForName(QStringLiteral("application/pdf"));
    QStringList types{QStringLiteral("application/pdf")};
    types += pdf.aliases();
    return !ApplicationsForTypes(ReadDesktopApplications(m_applicationDirs), types).empty();
}

OpenResult CDesktopShell::Open(QWidget* /*owner*/, const QString& target)
{
    // URLs other than file: go straight to the desktop's opener without an association check;
    // file: URLs become local paths below.
    if (HasUrlScheme(target) && !target.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        return QDesktopServices::openUrl(QUrl(target)) ? OpenResult::kOpened : OpenResult::kFailed;
    }
    const QFileInfo info(HasUrlScheme(target) ? QUrl(target).toLocalFile() : target);
    if (!info.exists()) {
        return OpenResult::kFailed;
    }
    if (IsProgramFile(info)) {
        // A program on the disc: started as it is, in its own folder.
        return QProcess::startDetached(info.absoluteFilePath(), {}, info.absolutePath())
                   ? OpenResult::kOpened
                   : OpenResult::kFailed;
    }
    // Folders always go to the opener. A document whose type no application declares gives
    // kNoAssociation, so the caller can offer OpenWith instead.
    if (!info.isDir() && ApplicationsForFile(info.absoluteFilePath()).empty()) {
        return OpenResult::kNoAssociation;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()))
               ? OpenResult::kOpened
               : OpenResult::kFailed;
}

void CDesktopShell::OpenWith(QWidget* owner, const QString& path)
{
    std::vector<DesktopApplication> apps = ApplicationsForFile(path);
    if (apps.empty()) {
        // Nothing declares the type: offer every application.
        apps = ReadDesktopApplications(m_applicationDirs);
    }

    QDialog chooser(owner);
    chooser.setWindowTitle(QCoreApplication::translate(kChooserContext, kChooserCaption));
    // The layout and widgets are children of chooser and are freed with it.
    auto* layout = new QVBoxLayout(&chooser);
    layout->addWidget(new QLabel(QCoreApplication::translate(kChooserContext, kChooserPrompt)
                                     .arg(QFileInfo(path).fileName()),
                                 &chooser));
    auto* list = new QListWidget(&chooser);
    for (const DesktopApplication& app : apps) {
        list->addItem(app.strName);
    }
    // Row 0 is preselected so Open works without a click; an empty list leaves Open disabled.
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Open | QDialogButtonBox::Cancel, &chooser);
    buttons->button(QDialogButtonBox::Open)->setEnabled(!apps.empty());
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &chooser, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &chooser, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &chooser, &QDialog::accept);
    chooser.resize(360, 320);

    // The row is checked against apps because an empty list leaves currentRow at -1.
    if (chooser.exec() != QDialog::Accepted || list->currentRow() < 0 ||
        list->currentRow() >= static_cast<int>(apps.size())) {
        return;
    }
    StartApplication(apps[static_cast<std::size_t>(list->currentRow())], path);
}
