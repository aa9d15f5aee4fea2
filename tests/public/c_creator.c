/*
 * The device's creating process for the public-interface tests, as the
 * service is, written against the public header alone and linked with
 * libL350_x64.so only; run with L350_CREATOR=1. It creates the device, says
 * "ready" (or "failed <short>/<long>"), serves until a line or the end of
 * standard input, then tears down and says "ended <result>".
 */
#include "l350.h"

#include <stdio.h>

int main(void)
{
    char line[16];
    BYTE byShort = 0;
    DWORD dwLong = 0;
    if (!InitializeDriver()) {
        GetScannerStatus(NULL, NULL, NULL, &byShort);
        GetScannerStatusEx(NULL, NULL, NULL, &dwLong);
        printf("failed %u/%u\n", (unsigned)byShort, (unsigned)dwLong);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    if (fgets(line, sizeof(line), stdin) == NULL) {
        /* end of input: tear down all the same */
    }
    printf("ended %d\n", (int)TerminateDriver());
    fflush(stdout);
    return 0;
}
