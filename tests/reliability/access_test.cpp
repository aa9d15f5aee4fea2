// Access rights: the named objects of a device and the emulator's sockets are
// open to their owner and the group "scanner" only, and the packaging grants
// the USB device to nobody else.
#include "api/process_state.h"
#include "emulator_daemon.h"
#include "export_calls.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"
#include "platform/clock.h"
#include "platform/ipc_object.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The group that may use the scanner, when the machine has it.
bool ScannerGroup(gid_t* pGid)
{
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getgrnam_r("scanner", &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    *pGid = found->gr_gid;
    return true;
}

// Mode and group rules of every object the system shares.
void ExpectSharedOnlyWithTheGroup(const std::string& path)
{
    struct stat st {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const mode_t mode = st.st_mode & 07777;
    EXPECT_EQ(mode & 0007, 0u) << path << " is open to other users";
    gid_t gid = 0;
    if (ScannerGroup(&gid)) {
        EXPECT_EQ(st.st_gid, gid) << path;
        EXPECT_EQ(mode & 0770, 0660u) << path;
    } else {
        EXPECT_EQ(mode & 0070, 0u) << path << ": no group scanner, so owner only";
    }
}

// Runs probe in a child process as the user "nobody" (no groups); the
// child's answer, or skips when this process may not change its user.
int AsNobody(const std::function<int()>& probe, bool* pRan)
{
    *pRan = false;
    if (::geteuid() != 0)
        return 0;
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0)
            ::_exit(100);
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return 0;
    *pRan = true;
    return WEXITSTATUS(status);
}

std::vector<std::string> NamesOfThisTest()
{
    std::vector<std::string> names;
    const std::string ns = std::getenv("L350_IPC_NAMESPACE");
    for (const auto& entry : std::filesystem::directory_iterator(platform::IpcDirectory())) {
        if (entry.path().filename().string().rfind(ns, 0) == 0)
            names.push_back(entry.path().string());
    }
    return names;
}

TEST(Access, NamedObjectsOfADeviceAreClosedToOtherUsers)
{
    platform::Clock::SetScale(20);
    ::setenv("L350_CREATOR", "1", 1);
    ProcessState::Reset();
    std::string error;
    auto scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create({}, &error));
    ASSERT_TRUE(scanner) << error;
    l350emu::InProcessDevice device("access", scanner);
    ASSERT_TRUE(InitializeDriver()) << apitest::LastError();

    const std::vector<std::string> names = NamesOfThisTest();
    // The init/terminate lock, the name table, the device's record and two
    // locks, and its NVRAM write journal.
    EXPECT_GE(names.size(), 6u);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.find("NVJOURNAL") != std::string::npos;
    }));
    for (const std::string& name : names)
        ExpectSharedOnlyWithTheGroup(name);

    bool bRan = false;
    const int opened = AsNobody(
        [&names] {
            int count = 0;
            for (const std::string& name : names) {
                const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ++count;
                    ::close(fd);
                } else if (errno != EACCES) {
                    ++count; // anything but a refusal is a finding
                }
            }
            return count;
        },
        &bRan);
    if (bRan) {
        EXPECT_EQ(opened, 0) << "objects another user could open";
    } else {
        std::printf("not root or no user nobody: the other-user probe was skipped\n");
    }

    EXPECT_TRUE(TerminateDriver());
    ProcessState::Reset();
    ::unsetenv("L350_CREATOR");
    platform::Clock::SetScale(1);
}

TEST(Access, EmulatorSocketsAreClosedToOtherUsers)
{
    apitest::EmulatorDaemon daemon;
    const std::string socket = std::getenv("L350_EMULATOR");
    // The control socket comes up just after the device socket.
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket + ".ctl"); ++i)
        ::usleep(10000);
    for (const std::string& path : {socket, socket + ".ctl"})
        ExpectSharedOnlyWithTheGroup(path);

    // Open the folder, so that only the sockets' own modes keep nobody out.
    const std::filesystem::path folder = std::filesystem::path(socket).parent_path();
    struct stat st {
    };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    ::chmod(folder.c_str(), 0711);
    bool bRan = false;
    const int connected = AsNobody(
        [&socket] {
            int count = 0;
            for (const std::string& path : {socket, socket + ".ctl"}) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
                    errno != EACCES)
                    ++count;
                ::close(fd);
            }
            return count;
        },
        &bRan);
    ::chmod(folder.c_str(), st.st_mode & 07777);
    if (bRan) {
        EXPECT_EQ(connected, 0) << "sockets another user could reach";
    } else {
        std::printf("not root or no user nobody: the other-user probe was skipped\n");
    }
}

// The device's service run as an unprivileged user S in a forked child, with
// the objects in the folder dir: it creates the device, checks that every
// object of the device in the folder is its own and closed to other users,
// writes the names it found to fdNames and tears down. Its exit code: 0, or
// the step that failed.
int RunServiceAs(const passwd& user, int fdNames)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 ||
            ::setuid(user.pw_uid) != 0)
            ::_exit(100);
        platform::Clock::SetScale(20);
        ::setenv("L350_CREATOR", "1", 1);
        ProcessState::Reset();
        std::string error;
        auto scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create({}, &error));
        if (!scanner)
            ::_exit(101);
        l350emu::InProcessDevice device("access", scanner);
        if (!InitializeDriver()) {
            std::fprintf(stderr, "service: InitializeDriver failed with %s\n",
                         apitest::LastError().c_str());
            ::_exit(102);
        }
        const std::vector<std::string> names = NamesOfThisTest();
        int code = names.size() >= 6 ? 0 : 103;
        for (const std::string& name : names) {
            struct stat st {
            };
            if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != user.pw_uid || (st.st_mode & 0007) != 0) {
                std::fprintf(stderr, "service: %s is not its own object\n", name.c_str());
                code = 104;
            }
            const std::string line = std::filesystem::path(name).filename().string() + "\n";
            if (::write(fdNames, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                code = 105;
        }
        if (!TerminateDriver())
            code = 106;
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A local user must neither reach nor block the scanner. The objects live in
// a folder of the service's own; the user "nobody" cannot make a name there,
// and objects that fail the checks (nobody's files, an empty file on the
// init/terminate name that root holds a lock on, a journal open to everyone)
// are refused: the service starts all the same and uses only its own objects.
TEST(Access, PlantedObjectsNeitherReachNorBlockTheService)
{
    struct passwd* pNobody = ::getpwnam("nobody");
    struct passwd* pService = ::getpwnam("daemon");
    if (::geteuid() != 0 || pNobody == nullptr || pService == nullptr)
        GTEST_SKIP() << "needs root and the users nobody and daemon (the service's stand-in): "
                        "the service cannot be run as another user here";
    const passwd nobody = *pNobody;
    const passwd service = *pService;
    char szFolder[] = "/tmp/l350accessXXXXXX";
    ASSERT_NE(::mkdtemp(szFolder), nullptr);
    const std::string folder = szFolder;
    gid_t scanner = 0;
    const bool bGroup = ScannerGroup(&scanner);
    // As the unit's RuntimeDirectory= makes /run/l350.
    ASSERT_EQ(::chown(szFolder, service.pw_uid, bGroup ? scanner : service.pw_gid), 0);
    ASSERT_EQ(::chmod(szFolder, bGroup ? 02770 : 0700), 0);
    ::setenv("L350_IPC_DIR", szFolder, 1);
    ASSERT_EQ(platform::IpcDirectory(), folder);

    // A first start tells the names, the journal's among them.
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    EXPECT_EQ(RunServiceAs(service, names[1]), 0);
    ::close(names[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(names[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(names[0]);
    std::vector<std::string> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(folder + "/" + line);
    auto named = [&objects](const char* part) {
        const auto it = std::find_if(objects.begin(), objects.end(), [part](const std::string& o) {
            return o.find(part) != std::string::npos;
        });
        return it == objects.end() ? std::string() : *it;
    };
    const std::string initTerminate = named("INIT_TERMINATE_API_EVENT0D67");
    const std::string nameTable = named("NAME_TABLE_LIST_GMEM");
    const std::string journal = named("NVJOURNAL");
    ASSERT_NE(initTerminate, "");
    ASSERT_NE(nameTable, "");
    ASSERT_NE(journal, "");
    EXPECT_TRUE(NamesOfThisTest().empty()) << "the service left names behind";

    // The boundary: nobody cannot make a name in the folder.
    bool bRan = false;
    const int planted = AsNobody(
        [&objects] {
            int count = 0;
            for (const std::string& name : objects) {
                const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0) {
                    ++count;
                    ::close(fd);
                }
            }
            return count;
        },
        &bRan);
    EXPECT_TRUE(bRan);
    EXPECT_EQ(planted, 0) << "names another user could make";

    // Objects that fail the checks, as a folder open to others would let
    // nobody plant them, and an empty file root holds a shared lock on.
    auto plant = [](const std::string& path, uid_t owner, mode_t mode, const std::string& content) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        EXPECT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::fchmod(fd, mode), 0);
        return fd;
    };
    const int held = plant(initTerminate, 0, 0600, "");
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    ::close(plant(nameTable, nobody.pw_uid, 0600, ""));
    ::close(plant(journal, nobody.pw_uid, 0666, std::string(512, 'J')));

    ASSERT_EQ(::pipe(names), 0);
    EXPECT_EQ(RunServiceAs(service, names[1]), 0) << "the planted objects kept the service out";
    ::close(names[0]);
    ::close(names[1]);
    // Root's empty file was refused and its name taken over, not waited for.
    struct stat st {
    };
    ASSERT_EQ(::fstat(held, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(held);
    ::unsetenv("L350_IPC_DIR");
    std::filesystem::remove_all(folder);
}

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The udev rule gives the scanner's own ids, and nothing else, to the group
// "scanner" with at most mode 0660; the service's unit keeps what it creates
// away from other users.
TEST(Access, PackagingGrantsTheDeviceToTheGroupOnly)
{
    const std::filesystem::path packaging = std::filesystem::path(L350_SOURCE_DIR) / "packaging";
    bool bRule = false;
    for (const auto& entry : std::filesystem::directory_iterator(packaging)) {
        const std::string file = entry.path().filename().string();
        std::istringstream lines(ReadText(entry.path()));
        std::string line;
        if (entry.path().extension() == ".rules") {
            while (std::getline(lines, line)) {
                // Lines that only match or jump (GOTO, LABEL) grant nothing.
                if (line.empty() || line[0] == '#' ||
                    (line.find("MODE=") == std::string::npos &&
                     line.find("GROUP=") == std::string::npos &&
                     line.find("OWNER=") == std::string::npos))
                    continue;
                bRule = true;
                SCOPED_TRACE(file + ": " + line);
                EXPECT_NE(line.find("ATTR{idVendor}==\"3350\""), std::string::npos);
                EXPECT_NE(line.find("ATTR{idProduct}==\"0350\""), std::string::npos);
                EXPECT_NE(line.find("GROUP=\"scanner\""), std::string::npos);
                std::smatch mode;
                ASSERT_TRUE(std::regex_search(line, mode, std::regex("MODE=\"(0?[0-7]{3})\"")));
                const unsigned long value = std::stoul(mode[1].str(), nullptr, 8);
                EXPECT_EQ(value & 0007, 0u) << "other users get the device";
                EXPECT_EQ(value & ~0660ul, 0u);
            }
        } else if (file.find(".service") != std::string::npos) {
            while (std::getline(lines, line)) {
                SCOPED_TRACE(file + ": " + line);
                if (line.rfind("UMask=", 0) == 0) {
                    EXPECT_EQ(line.back(), '7') << "what the service creates is open to others";
                }
            }
        }
    }
    EXPECT_TRUE(bRule) << "no udev rule in " << packaging;
}

} // namespace
