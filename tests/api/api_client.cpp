// A scanning program for the multi-process tests: reads one command a line on
// standard input, runs it through the exported functions and answers one line
// ("ok ...", or "fail <short>/<long>"). Started with L350_CREATOR=1 it is the
// device's creating process, as the service is.
#include "api/driver_lifetime.h"
#include "api/handle_table.h"
#include "api/process_state.h"
#include "export_calls.h"
#include "platform/debug_class.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Builds the one-line reply. Success gives "ok", or "ok " plus the detail when there is one, so
// Result(true, "3") answers "ok 3". Failure drops the detail and appends the exports' last-error
// pair from apitest::LastError().
std::string Result(bool bOk, const std::string& detail = {})
{
    if (bOk)
        return detail.empty() ? "ok" : "ok " + detail;
    return "fail " + apitest::LastError();
}

// Any word not listed, including an empty one when the command line has no mode word, gives
// SCANMODE_GRAY.
BYTE ModeOf(const std::string& name)
{
    if (name == "color")
        return SCANMODE_COLOR;
    if (name == "lineart")
        return SCANMODE_LINEART;
    if (name == "halftone")
        return SCANMODE_HALFTONE;
    return SCANMODE_GRAY;
}

// Only the first word is read here. Each branch reads any further words it needs from the same
// stream, and an empty line or an unknown word ends in the "fail unknown command" reply.
std::string Run(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    // Both statics outlive a single command. "read" and "scanjob" overwrite page, and "param"
    // overwrites request.
    static std::vector<BYTE> page;
    static SCANPARAMETER request{};
    if (command == "init")
        return Result(InitializeDriver());
    if (command == "term")
        return Result(TerminateDriver());
    if (command == "initscanner")
        return Result(InitializeScanner());
    if (command == "ability") {
        SCANNERABILITY ability{};
        return Result(GetScannerAbility(&ability));
    }
    if (command == "lampon")
        return Result(LampOn());
    if (command == "resetbutton")
        return Result(ResetPushButton());
    if (command == "list") {
        DEVICE_LIST_ENTRY* pList = nullptr;
        DWORD dwCount = 0;
        // The count and names are taken from whatever the call left, and the list is destroyed in
        // every case. A reply looks like "ok 2 A B", but on failure Result drops the count and
        // names.
        const BOOL bOk = GetDeviceList(&pList, &dwCount);
        std::string entries;
        for (DWORD i = 0; i < dwCount; ++i)
            entries += std::string(" ") + pList[i].szDeviceString;
        DestroyDeviceList(pList);
        return Result(bOk, std::to_string(dwCount) + entries);
    }
    if (command == "device") {
        // The device string of the scanner this program is attached to.
        HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
        // "ok none" means this process has no current handle, for example before "init".
        return pHT == nullptr ? "ok none" : std::string("ok ") + GetHandleDeviceString(pHT);
    }
    if (command == "serial") {
        // Sets up the memory as the factory does, with this serial number
        // (read at the device's creation).
        std::string serial;
        words >> serial;
        InitNVMData init{};
        init.dwSize = sizeof(init);
        // Copies at most sizeof(init.SN) bytes. A longer serial is cut short, a shorter one leaves
        // the rest zero from the value-initialised struct, and no terminator is added.
        std::memcpy(init.SN, serial.data(), std::min(serial.size(), sizeof(init.SN)));
        return Result(InitializeNVM(&init));
    }
    if (command == "status") {
        HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
        // The reply holds the two raw status words from the shared device record, as "ok <scanner
        // status> <error status>".
        if (pHT == nullptr || pHT->pGlobalInformation == nullptr)
            return "ok none";
        return "ok " + std::to_string(pHT->pGlobalInformation->dwScannerStatus) + " " +
               std::to_string(pHT->pGlobalInformation->dwErrorStatus);
    }
    if (command == "calib")
        return Result(apitest::CalibrationJob());
    if (command == "resetcal") {
        WORD wSum = 0;
        // The job sum only reaches the reply when the call succeeds, because Result drops the
        // detail on failure.
        const BOOL bOk = ResetCalibrationData(&wSum);
        return Result(bOk, std::to_string(wSum));
    }
    if (command == "docal")
        return Result(DoCalibrationData());
    if (command == "startjob")
        return Result(StartScanJob());
    if (command == "endjob")
        return Result(EndScanJob());
    if (command == "param") {
        std::string mode;
        words >> mode;
        request = apitest::PageRequest(ModeOf(mode), 150, 64, 200);
        SCANPARAMETER p = request;
        // SetScanParameter takes a non-const pointer, so it is given a copy and request stays as
        // PageRequest built it.
        return Result(SetScanParameter(&p));
    }
    if (command == "startscan")
        return Result(StartScan());
    if (command == "read") {
        // The buffer is reset to 1024 zero bytes before every read. The reply gives
        // dwReturnedBytes, and only on success.
        page.assign(1024, 0);
        IO_STATUS status{};
        status.pBuffer = page.data();
        status.dwRequestedBytes = 1024;
        const BOOL bOk = ReadScanEx(&status);
        return Result(bOk, std::to_string(status.dwReturnedBytes));
    }
    if (command == "stopscan")
        return Result(StopScan());
    if (command == "scanjob") {
        std::string mode;
        words >> mode;
        const SCANPARAMETER p = apitest::PageRequest(ModeOf(mode), 150, 64, 16);
        const bool bOk = apitest::ScanJob(p, &page);
        // The reply gives the number of bytes the whole job left in page.
        return Result(bOk, std::to_string(page.size()));
    }
    if (command == "nvram") {
        unsigned minutes = 0;
        words >> minutes;
        // The value is cut to 16 bits, so 65536 arrives as 0. A missing number leaves minutes at
        // 0.
        return Result(apitest::NvramRoundTrip(static_cast<WORD>(minutes)));
    }
    return "fail unknown command " + command;
}

} // namespace

int main()
{
    // What the library does at process attach when it is loaded as a shared
    // library: the logging settings.
    DWORD dwLevel = 0;
    // A missing DEBUGLEVEL value leaves logging at level 0.
    if (!Registry::ReadDword("DEBUGLEVEL", &dwLevel))
        dwLevel = 0;
    DebugClass::Start("LLDLog.txt", dwLevel);
    std::string line;
    // Runs until standard input ends or a "quit" line arrives, and answers each command with
    // exactly one line.
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        // std::endl flushes, so the process driving this one through a pipe sees each reply as
        // soon as it is written and not when the buffer fills.
        std::cout << Run(line) << std::endl;
    }
    return 0;
}
