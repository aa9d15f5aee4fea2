// A scanning program for the kill and load tests: reads one command a line on
// standard input, runs it through the exported functions and answers one line.
//
//   init | term | quit | lampon | ability | status
//   loop calib|page|nvram   runs the operation for ever; prints "in N" (flushed)
//                           just before the N-th run enters the device, so that
//                           a test can kill the program inside the operation
//   record                  the NVRAM user fields "ok <pad> <roller> <minutes>
//                           <month> <day> <year> <autofeed>"
//   write A|B               writes NVRAM record A or B
//   stopwrite A|B STEP [K]  writes record A or B and dies (SIGKILL, by its own
//                           hand) at a point of the journaled write: STEP is
//                           recorded, committed, written (after field K) or
//                           cleared; answers only when it never got there
//   stopreg STEP FIRST LAST runs a page and dies (SIGKILL, by its own hand) at
//                           a point of the first register write that changes a
//                           register of FIRST..LAST (hex): STEP is marked, sent
//                           (bank 0's request accepted) or cleared;
//                           answers only when it never got there
//   regcheck                under the device lock, reads the controller's
//                           bank-0 registers and compares them with the image:
//                           "ok", or "fail" and the registers that differ
//   load SECONDS SEED INDEX random calls for SECONDS; answers
//                           "ok calls=.. busy=.. pages=.. maxms=.." or "fail <why>"
//   timedstart              a scan job and StartScan of a page, then StopScan and
//                           EndScanJob; answers "ok ticks=N" or "fail <pair> ticks=N",
//                           N the milliseconds StartScan's part took on the
//                           driver's (scaled) clock
//
// Started with L350_CREATOR=1 it is the device's creating process, as the
// service is.
#include "api/handle_table.h"
#include "api/process_state.h"
#include "asic/asic_cmd.h"
#include "asic/asic_control.h"
#include "core/ovapi_driver.h"
#include "engine/main_board.h"
#include "export_calls.h"
#include "nvram/nvram_journal.h"
#include "platform/clock.h"
#include "platform/debug_class.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "register_agreement.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string Result(bool bOk, const std::string& detail = {})
{
    if (bOk)
        return detail.empty() ? "ok" : "ok " + detail;
    return "fail " + apitest::LastError();
}

// Two whole records of the user fields: a killed write must leave each field
// as one of them (or as it was before).
NVMDATA Record(char which)
{
    NVMDATA data{};
    ReadNVMData(&data);
    const bool bA = which == 'A';
    data.PadScanCount = bA ? 0x11111111u : 0x22222222u;
    data.RollerCount = bA ? 0x33333333u : 0x44444444u;
    data.PowerSavingTime = bA ? 11 : 22;
    data.FirstScanMonth = bA ? 1 : 2;
    data.FirstScanDay = bA ? 11 : 22;
    data.FirstScanYear = bA ? 2011 : 2022;
    data.AutoFeed = bA ? 1 : 2;
    return data;
}

// Where stopwrite dies.
NvramJournalStep g_stopStep = NvramJournalStep::kRecorded;
DWORD g_dwStopIndex = 0;

void StopAtStep(NvramJournalStep step, DWORD dwIndex)
{
    if (step == g_stopStep && (step != NvramJournalStep::kWritten || dwIndex == g_dwStopIndex))
        ::raise(SIGKILL);
}

bool ParseStep(const std::string& name, NvramJournalStep* pStep)
{
    static const std::pair<const char*, NvramJournalStep> kSteps[] = {
        {"recorded", NvramJournalStep::kRecorded},
        {"committed", NvramJournalStep::kCommitted},
        {"written", NvramJournalStep::kWritten},
        {"cleared", NvramJournalStep::kCleared},
    };
    for (const auto& [pszName, step] : kSteps) {
        if (name == pszName) {
            *pStep = step;
            return true;
        }
    }
    return false;
}

// Where stopreg dies: the step, and the registers whose change picks the write.
RegisterWriteStep g_regStopStep = RegisterWriteStep::kMarked;
DWORD g_dwRegFirst = 0;
DWORD g_dwRegLast = 0;
bool g_bRegWritePicked = false;
// The registers as this process last wrote them (the image at the start).
BYTE g_byRegShadow[REGISTER_IMAGE_SLOTS];

void StopAtRegisterStep(RegisterWriteStep step, DWORD dwBank, const REGISTER_WRITE* pList,
                        DWORD dwCount)
{
    if (step == RegisterWriteStep::kMarked && !g_bRegWritePicked) {
        for (DWORD i = 0; i < dwCount; ++i) {
            const DWORD dwAddress = pList[i].wAddress;
            if (dwAddress >= g_dwRegFirst && dwAddress <= g_dwRegLast &&
                g_byRegShadow[dwAddress] != pList[i].byValue)
                g_bRegWritePicked = true;
        }
    }
    if (g_bRegWritePicked && step == g_regStopStep && dwBank == 0)
        ::raise(SIGKILL);
    if (step == RegisterWriteStep::kCleared) {
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pList[i].wAddress < REGISTER_IMAGE_SLOTS)
                g_byRegShadow[pList[i].wAddress] = pList[i].byValue;
        }
    }
}

bool ParseRegisterStep(const std::string& name, RegisterWriteStep* pStep)
{
    static const std::pair<const char*, RegisterWriteStep> kSteps[] = {
        {"marked", RegisterWriteStep::kMarked},
        {"sent", RegisterWriteStep::kSent},
        {"cleared", RegisterWriteStep::kCleared},
    };
    for (const auto& [pszName, step] : kSteps) {
        if (name == pszName) {
            *pStep = step;
            return true;
        }
    }
    return false;
}

// The controller's bank-0 registers against the register image, read under
// the device lock like any device access (which first sends marked registers).
std::string RegisterCheck()
{
    HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
    if (pHT == nullptr || pHT->pDriver == nullptr || pHT->pDriver->GetMainBoard() == nullptr)
        return "fail no device";
    ASICCmd* pCmd = pHT->pDriver->GetMainBoard()->GetASICControl()->GetASICCmd();
    if (!pHT->pApiEvent->_SeizeControl(15000))
        return "fail lock";
    BYTE values[0x100] = {};
    bool bRead = true;
    for (WORD wAddress = 0; wAddress < 0x100 && bRead; wAddress += 4) {
        DWORD dwValue = 0;
        bRead = pCmd->ReadQuadRegister(wAddress, &dwValue) != FALSE;
        for (int i = 0; i < 4; ++i)
            values[wAddress + i] = static_cast<BYTE>(dwValue >> (8 * (3 - i)));
    }
    const std::string differences = reliability::ImageDifferences(
        *pHT->pGlobalInformation, [&](unsigned address) { return values[address]; });
    pHT->pApiEvent->_ReleaseControl();
    if (!bRead)
        return std::string("fail read ") + pCmd->GetErrorDescription();
    return differences.empty() ? "ok" : "fail" + differences;
}

void Announce(unsigned n)
{
    std::printf("in %u\n", n);
    std::fflush(stdout);
}

// A page of this program's own size, so that a page of another program can
// never pass for it: exactly the bytes asked for, then the end of the page.
bool OwnPage(unsigned index)
{
    const SCANPARAMETER request =
        apitest::PageRequest(SCANMODE_GRAY, 150, static_cast<WORD>(32 + 8 * (index % 16)),
                             static_cast<WORD>(8 + index % 8));
    std::vector<BYTE> image;
    return apitest::ScanJob(request, &image) && image.size() == apitest::PageBytes(request);
}

[[noreturn]] void Loop(const std::string& what)
{
    for (unsigned n = 1;; ++n) {
        if (what == "calib") {
            Announce(n);
            apitest::CalibrationJob();
        } else if (what == "page") {
            SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 200);
            if (StartScanJob() && SetScanParameter(&request) && StartScan()) {
                Announce(n);
                std::vector<BYTE> image;
                for (int i = 0; i < 4; ++i) {
                    BYTE buffer[1024];
                    IO_STATUS status{};
                    status.pBuffer = buffer;
                    status.dwRequestedBytes = sizeof(buffer);
                    ReadScanEx(&status);
                }
            }
            StopScan();
            EndScanJob();
        } else {
            NVMDATA data = Record(n % 2 ? 'A' : 'B');
            Announce(n);
            WriteNVMData(&data);
        }
    }
}

std::string Load(double dSeconds, unsigned seed, unsigned index)
{
    std::mt19937 random(seed);
    unsigned calls = 0, busy = 0, pages = 0;
    double dMaxMs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    while (std::chrono::steady_clock::now() < end) {
        const unsigned choice = random() % 8;
        const auto start = std::chrono::steady_clock::now();
        bool bOk = false;
        std::string what;
        switch (choice) {
        case 0: {
            SCANNERABILITY ability{};
            what = "ability";
            bOk = GetScannerAbility(&ability);
            break;
        }
        case 1:
            what = "lampon";
            bOk = LampOn();
            break;
        case 2:
            what = "resetbutton";
            bOk = ResetPushButton();
            break;
        case 3: {
            NVMDATA data{};
            what = "readnvm";
            bOk = ReadNVMData(&data);
            break;
        }
        case 4: {
            WORD wMinutes = static_cast<WORD>(index);
            what = "setnvram";
            bOk = SetNVRAMValue(&wMinutes, sizeof(wMinutes), 10);
            break;
        }
        case 5: {
            BYTE byExist = 0;
            what = "calfile";
            bOk = IsCalibrationDataFileExist(&byExist);
            break;
        }
        default:
            what = "page";
            bOk = OwnPage(index);
            if (bOk)
                ++pages;
            break;
        }
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        dMaxMs = std::max(dMaxMs, dMs);
        ++calls;
        if (!bOk) {
            // Another program's job or a lock held past its wait: busy, the
            // one refusal a program may see while others work.
            if (apitest::LastError() != "150/2000")
                return "fail " + what + " " + apitest::LastError();
            ++busy;
        }
    }
    char summary[160];
    std::snprintf(summary, sizeof(summary), "ok calls=%u busy=%u pages=%u maxms=%.0f", calls, busy,
                  pages, dMaxMs);
    return summary;
}

std::string Run(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "init")
        return Result(InitializeDriver());
    if (command == "term")
        return Result(TerminateDriver());
    if (command == "lampon")
        return Result(LampOn());
    if (command == "ability") {
        SCANNERABILITY ability{};
        return Result(GetScannerAbility(&ability));
    }
    if (command == "status") {
        HANDLE_TABLE* pHT = ProcessState::GetCurrentHandle();
        if (pHT == nullptr || pHT->pGlobalInformation == nullptr)
            return "ok none";
        return "ok " + std::to_string(pHT->pGlobalInformation->dwScannerStatus);
    }
    if (command == "calib")
        return Result(apitest::CalibrationJob());
    if (command == "page")
        return Result(OwnPage(0));
    if (command == "loop") {
        std::string what;
        words >> what;
        Loop(what);
    }
    if (command == "write") {
        std::string which;
        words >> which;
        NVMDATA data = Record(which == "A" ? 'A' : 'B');
        return Result(WriteNVMData(&data));
    }
    if (command == "stopwrite") {
        std::string which, step;
        words >> which >> step >> g_dwStopIndex;
        if (!ParseStep(step, &g_stopStep))
            return "fail unknown step " + step;
        NVMDATA data = Record(which == "A" ? 'A' : 'B');
        NvramJournal_SetHook(StopAtStep);
        const bool bOk = WriteNVMData(&data);
        NvramJournal_SetHook(nullptr);
        return Result(bOk, "not stopped");
    }
    if (command == "stopreg") {
        std::string step;
        words >> step >> std::hex >> g_dwRegFirst >> g_dwRegLast;
        if (!ParseRegisterStep(step, &g_regStopStep))
            return "fail unknown step " + step;
        const GLOBAL_INFORMATION* gi = ProcessState::GetCurrentHandle()->pGlobalInformation;
        for (DWORD n = 0; n < REGISTER_IMAGE_SLOTS; ++n)
            g_byRegShadow[n] = static_cast<BYTE>(gi->RegisterImage[n]);
        ASICCmd_SetRegisterWriteHook(StopAtRegisterStep);
        const bool bOk = OwnPage(0);
        ASICCmd_SetRegisterWriteHook(nullptr);
        return Result(bOk, "not stopped");
    }
    if (command == "regcheck")
        return RegisterCheck();
    if (command == "record") {
        NVMDATA data{};
        if (!ReadNVMData(&data))
            return Result(false);
        std::ostringstream out;
        out << "ok " << data.PadScanCount << " " << data.RollerCount << " " << data.PowerSavingTime
            << " " << data.FirstScanMonth << " " << data.FirstScanDay << " " << data.FirstScanYear
            << " " << static_cast<unsigned>(data.AutoFeed);
        return out.str();
    }
    if (command == "timedstart") {
        const DWORD dwStart = platform::Clock::GetTickCount();
        SCANPARAMETER request = apitest::PageRequest(SCANMODE_GRAY, 150, 64, 200);
        const bool bOk = StartScanJob() && SetScanParameter(&request) && StartScan();
        const std::string answer = Result(bOk);
        const DWORD dwTicks = platform::Clock::GetTickCount() - dwStart;
        StopScan();
        EndScanJob();
        return answer + " ticks=" + std::to_string(dwTicks);
    }
    if (command == "load") {
        double dSeconds = 0;
        unsigned seed = 0, index = 0;
        words >> dSeconds >> seed >> index;
        return Load(dSeconds, seed, index);
    }
    return "fail unknown command " + command;
}

} // namespace

int main()
{
    DWORD dwLevel = 0;
    if (!Registry::ReadDword("DEBUGLEVEL", &dwLevel))
        dwLevel = 0;
    DebugClass::Start("LLDLog.txt", dwLevel);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        std::cout << Run(line) << std::endl;
    }
    return 0;
}
