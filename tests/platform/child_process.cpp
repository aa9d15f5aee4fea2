/*
 * Starts a program as a child process with its standard input and output connected to pipes, and
 * passes it the parent's environment with the given extra entries added or replacing existing
 * ones. The parent sends text with WriteLine and takes whole lines back with ReadLine, which keeps
 * any bytes read past a newline in m_buffer for the next call. Kill sends a signal. Wait reaps the
 * child and clears m_pid, so a later Wait, Kill or destructor leaves that process alone. The
 * destructor closes both pipe ends, then sends SIGKILL to a child that is still recorded and reaps
 * it.
 */
#include "child_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace l350test
{
namespace
{
// Limit on each wait for output in ReadLine; a child that stays silent this long makes ReadLine
// return an empty string.
constexpr int kSafetyLimitMs = 60000;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0 and 1 do not
    // carry the flag, so only those stay open in it.
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    std::vector<std::string> environment;
    // An inherited entry is dropped when its text up to and including '=' matches an extra one, so
    // an extra "HOME=/x" takes the place of an inherited "HOME=/root".
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extraEnvironment)
            replaced = replaced ||
                       entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_toChild = toChild[1];
    m_fromChild = fromChild[0];
}

ChildProcess::~ChildProcess()
{
    // The pipes are closed before the kill, so a child reading standard input sees end of file.
    if (m_toChild >= 0)
        ::close(m_toChild);
    if (m_fromChild >= 0)
        ::close(m_fromChild);
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
}

std::string ChildProcess::ReadLine()
{
    for (;;) {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        struct pollfd fd {
            m_fromChild, POLLIN, 0
        };
        // A timeout or poll error returns an empty string, and a partial line already buffered
        // stays in m_buffer.
        if (::poll(&fd, 1, kSafetyLimitMs) <= 0)
            return {};
        char chunk[256];
        const ssize_t n = ::read(m_fromChild, chunk, sizeof(chunk));
        if (n <= 0)
            return {};
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::WriteLine(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(m_toChild, text.data(), text.size()) < 0)
        return;
}

void ChildProcess::Kill(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

int ChildProcess::Wait()
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    // Retries only when a signal interrupted the wait.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // A child ended by a signal, like one never started, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace l350test
