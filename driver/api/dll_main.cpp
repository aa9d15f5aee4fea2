// Process attach and detach of the library (the counterpart of a DLL entry point).
#include "api/process_state.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/registry.h"

namespace
{

__attribute__((constructor)) void LibraryProcessAttach()
{
    ProcessState::SetInstanceStamp(platform::Clock::GetTickCount());
    DWORD level = 0;
    if (!Registry::ReadDword("DEBUGLEVEL", &level))
        level = 0;
    DebugClass::Start("LLDLog.txt", level);
    DebugClass::LogToFile("DLL_PROCESS_ATTACH\n");
}

__attribute__((destructor)) void LibraryProcessDetach()
{
    DebugClass::LogToFile("DLL_PROCESS_DETACH\n");
}

} // namespace
