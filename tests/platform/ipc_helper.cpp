// A second process for the multi-process tests of the kernel-object classes.
//
//   ipc_helper hold-event NAME         create/open the lock, seize it, print
//                                      "HELD", release on any input line
//   ipc_helper fork-hold NAME          create/open the lock and use it once, then
//                                      fork; the child seizes it, prints "HELD"
//                                      and releases it on any input line
//   ipc_helper seize NAME MS           open the lock, seize it for at most MS ms,
//                                      print "OK" or "FAIL <short> <long> <internal>"
//   ipc_helper count EVENT SECTION N   N times: seize, check nobody else is
//                                      inside, add one to the counter, release;
//                                      print "DONE <violations>"
//   ipc_helper create-semaphore NAME   create the semaphore, print "READY",
//   ipc_helper create-section NAME     ... (section) and wait until killed or
//                                      told to close by an input line
//   ipc_helper open-semaphore NAME     print "OPEN" or "FAIL ..."
//   ipc_helper open-section NAME
//   ipc_helper open-event NAME
//   ipc_helper die-in OP NAME STEP     open the lock and end this process with
//                                      SIGKILL at STEP of the change of the count
//                                      that OP makes: "seize" (a free lock),
//                                      "release" (after seizing it), "release-for"
//                                      (held by another process), "reclaim" (the
//                                      seize that takes back a dead holder's unit);
//                                      prints "SURVIVED" when the step never came
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/shared_memory.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The counter record of the "count" command.
struct Counter {
    volatile DWORD dwInside;
    volatile DWORD dwCount;
};

int Say(const std::string& line)
{
    std::cout << line << std::endl;
    return 0;
}

int Fail(const ErrorContainer& error)
{
    std::cout << "FAIL " << static_cast<unsigned>(error.GetShortErrorCode()) << ' '
              << error.GetLongErrorCode() << ' ' << error.GetInternalErrorCode() << ' '
              << error.GetErrorDescription() << std::endl;
    return 1;
}

void WaitForLine()
{
    std::string line;
    std::getline(std::cin, line);
}

int HoldEvent(const char* name)
{
    Event event;
    if (!event.Create(name))
        return Fail(event);
    if (!event._SeizeControl())
        return Fail(event);
    Say("HELD");
    WaitForLine();
    event._ReleaseControl();
    return Say("RELEASED");
}

// A process that forks after it has used the lock (a daemon going to the
// background, say): the child is a holder of its own.
int ForkHold(const char* name)
{
    Event event;
    if (!event.Create(name))
        return Fail(event);
    if (!event._SeizeControl())
        return Fail(event);
    event._ReleaseControl();
    // A few clock ticks, so that the child starts at another tick than we did.
    ::usleep(50000);
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (!event._SeizeControl())
            ::_exit(Fail(event));
        Say("HELD");
        WaitForLine();
        event._ReleaseControl();
        Say("RELEASED");
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int Seize(const char* name, DWORD ms)
{
    Event event;
    if (!event.Open(name))
        return Fail(event);
    if (!event._SeizeControl(ms))
        return Fail(event);
    event._ReleaseControl();
    return Say("OK");
}

int Count(const char* eventName, const char* sectionName, int iterations)
{
    Event event;
    SharedMemory section;
    void* view = nullptr;
    if (!event.Open(eventName))
        return Fail(event);
    if (!section.Open(sectionName) || !section.Attach(&view))
        return Fail(section);
    auto* counter = static_cast<Counter*>(view);
    int violations = 0;
    for (int i = 0; i < iterations; ++i) {
        if (!event._SeizeControl(60000))
            return Fail(event);
        if (counter->dwInside != 0)
            ++violations;
        counter->dwInside = 1;
        const DWORD value = counter->dwCount;
        ::usleep(20);
        counter->dwCount = value + 1;
        counter->dwInside = 0;
        event._ReleaseControl();
    }
    section.Detach();
    return Say("DONE " + std::to_string(violations));
}

int g_dieAtStep = -1;

void DieAtStep(platform::LockUpdateStep step)
{
    if (static_cast<int>(step) == g_dieAtStep) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(99);
    }
}

int DieIn(const std::string& operation, const char* name, int step)
{
    Event event;
    if (!event.Open(name))
        return Fail(event);
    if (operation == "release" && !event._SeizeControl(0))
        return Fail(event);
    g_dieAtStep = step;
    platform::SetLockUpdateHook(DieAtStep);
    if (operation == "seize" || operation == "reclaim") {
        if (!event._SeizeControl(5000))
            return Fail(event);
    } else if (operation == "release" || operation == "release-for") {
        event._ReleaseControl();
    } else {
        return 2;
    }
    platform::SetLockUpdateHook(nullptr);
    return Say("SURVIVED");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    const char* name = argv[2];
    if (command == "hold-event")
        return HoldEvent(name);
    if (command == "fork-hold")
        return ForkHold(name);
    if (command == "seize" && argc == 4)
        return Seize(name, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    if (command == "die-in" && argc == 5)
        return DieIn(name, argv[3], std::atoi(argv[4]));
    if (command == "count" && argc == 5)
        return Count(name, argv[3], std::atoi(argv[4]));
    if (command == "create-semaphore") {
        Semaphore semaphore;
        if (!semaphore.Create(name, TRUE, 1))
            return Fail(semaphore);
        Say("READY");
        WaitForLine();
        return 0;
    }
    if (command == "create-section") {
        SharedMemory section;
        if (!section.Create(name, 4096))
            return Fail(section);
        Say("READY");
        WaitForLine();
        return 0;
    }
    if (command == "open-semaphore") {
        Semaphore semaphore;
        return semaphore.Open(name, TRUE) ? Say("OPEN") : Fail(semaphore);
    }
    if (command == "open-section") {
        SharedMemory section;
        return section.Open(name) ? Say("OPEN") : Fail(section);
    }
    if (command == "open-event") {
        Event event;
        return event.Open(name) ? Say("OPEN") : Fail(event);
    }
    return 2;
}
