/*
 * A scanning program written against the public header alone and linked
 * with libL350_x64.so only. It runs the calling order of the exported
 * interface: device list, initialise, capabilities, calibration job, a scan
 * job with one page in each mode, NVRAM read and write, terminate. A job held
 * by another process is waited out ("busy" is printed once per refusal).
 *
 * Usage: c_scan_client [hold|wait]   With "hold" it stops after opening its
 * first scan job ("holding") until a line arrives on standard input; with
 * "wait" it stops so after InitializeDriver ("initialised"). Every step
 * after InitializeDriver is retried while another process's job refuses it.
 * Each step prints one line; the last is "done" or "failed <step> <short>/<long>".
 */
#include "l350.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

static int fail(const char* step)
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    GetScannerStatus(NULL, NULL, NULL, &byShort);
    GetScannerStatusEx(NULL, NULL, NULL, &dwLong);
    printf("failed %s %u/%u\n", step, (unsigned)byShort, (unsigned)dwLong);
    fflush(stdout);
    TerminateDriver();
    return 1;
}

static int busy(void)
{
    BYTE byShort = 0;
    DWORD dwLong = 0;
    GetScannerStatus(NULL, NULL, NULL, &byShort);
    GetScannerStatusEx(NULL, NULL, NULL, &dwLong);
    return byShort == L350_ERR_BUSY_SHORT && dwLong == L350_ERR_BUSY_LONG;
}

static void pause_a_little(void)
{
    struct timespec t = {0, 50 * 1000 * 1000};
    nanosleep(&t, NULL);
}

/* Tells whether to try again: the call was refused because another process
 * holds a job. */
static int refused(void)
{
    if (!busy())
        return 0;
    printf("busy\n");
    fflush(stdout);
    pause_a_little();
    return 1;
}

static BOOL start_job(BOOL (*start)(void))
{
    for (;;) {
        if (start())
            return TRUE;
        if (!refused())
            return FALSE;
    }
}

static BOOL read_nvm(NVMDATA* pData)
{
    for (;;) {
        if (ReadNVMData(pData))
            return TRUE;
        if (!refused())
            return FALSE;
    }
}

static BOOL write_nvm(NVMDATA* pData)
{
    for (;;) {
        if (WriteNVMData(pData))
            return TRUE;
        if (!refused())
            return FALSE;
    }
}

static void wait_for_line(const char* say)
{
    char line[16];
    printf("%s\n", say);
    fflush(stdout);
    if (fgets(line, sizeof(line), stdin) == NULL) {
        /* end of input: go on */
    }
}

static BYTE g_byExist;
static BOOL is_calibrated(void)
{
    return IsCalibrationDataFileExist(&g_byExist);
}

static WORD g_wSum;
static BOOL reset_calibration(void)
{
    return ResetCalibrationData(&g_wSum);
}

static int scan_page(BYTE byMode, BYTE byBits, int bHold)
{
    static BYTE image[64 * 3 * 32];
    SCANPARAMETER p;
    DWORD dwBytes;
    DWORD dwDone = 0;
    memset(&p, 0, sizeof(p));
    p.ScanMode = byMode;
    p.BitsPerPixel = byBits;
    p.XRes = 150;
    p.YRes = 150;
    p.Left = 150;
    p.Top = 150;
    p.PixelNum = 64;
    p.LineNum = 32;
    p.ColorFilter = COLORFILTER_GREEN;
    dwBytes = (64u * byBits + 7u) / 8u * 32u;
    if (!start_job(StartScanJob))
        return fail("StartScanJob");
    if (bHold)
        wait_for_line("holding");
    if (!SetScanParameter(&p))
        return fail("SetScanParameter");
    if (!StartScan())
        return fail("StartScan");
    while (dwDone < dwBytes) {
        IO_STATUS status;
        memset(&status, 0, sizeof(status));
        status.pBuffer = image + dwDone;
        status.dwRequestedBytes = dwBytes - dwDone < 1000 ? dwBytes - dwDone : 1000;
        if (!ReadScanEx(&status) || status.dwReturnedBytes == 0)
            return fail("ReadScanEx");
        dwDone += status.dwReturnedBytes;
    }
    if (!StopScan())
        return fail("StopScan");
    if (!EndScanJob())
        return fail("EndScanJob");
    printf("page %u %u\n", (unsigned)byMode, (unsigned)dwDone);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv)
{
    LPDEVICE_LIST_ENTRY pList = NULL;
    DWORD dwCount = 0;
    SCANNERABILITY ability;
    SCANNERABILITYEX abilityEx;
    NVMDATA nvm;
    NVMDATA back;
    WORD i;
    const int bHold = argc > 1 && strcmp(argv[1], "hold") == 0;
    const int bWait = argc > 1 && strcmp(argv[1], "wait") == 0;

    if (!GetDeviceList(&pList, &dwCount) || dwCount == 0)
        return fail("GetDeviceList");
    printf("device %s\n", pList[0].szDeviceString);
    DestroyDeviceList(pList);
    if (!InitializeDriver())
        return fail("InitializeDriver");
    if (bWait)
        wait_for_line("initialised");
    if (!start_job(InitializeScanner))
        return fail("InitializeScanner");
    if (!GetScannerAbility(&ability) || !GetScannerAbilityEx(&abilityEx))
        return fail("GetScannerAbility");
    if (!start_job(is_calibrated))
        return fail("IsCalibrationDataFileExist");
    if (!start_job(reset_calibration))
        return fail("ResetCalibrationData");
    for (i = 0; i < g_wSum; ++i) {
        if (!DoCalibrationData())
            return fail("DoCalibrationData");
    }
    printf("calibrated %u\n", (unsigned)g_wSum);
    fflush(stdout);
    if (scan_page(SCANMODE_COLOR, 24, bHold) || scan_page(SCANMODE_GRAY, 8, 0) ||
        scan_page(SCANMODE_LINEART, 1, 0) || scan_page(SCANMODE_HALFTONE, 1, 0))
        return 1;
    if (!read_nvm(&nvm))
        return fail("ReadNVMData");
    nvm.PowerSavingTime = 9;
    if (!write_nvm(&nvm) || !read_nvm(&back) || back.PowerSavingTime != 9)
        return fail("WriteNVMData");
    if (!TerminateDriver())
        return fail("TerminateDriver");
    printf("done\n");
    fflush(stdout);
    return 0;
}
