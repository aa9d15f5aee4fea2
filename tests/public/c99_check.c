/* Compiled as C99 with only the public header: the record layout a C caller sees. */
#include "l350.h"

#include <stddef.h>
#include <stdio.h>

/* Each mismatch adds one, and main exits with 1 when any occurred. */
static int failures;

static void expect(const char* what, size_t got, size_t want)
{
    if (got != want) {
        printf("%s: %zu, expected %zu\n", what, got, want);
        ++failures;
    }
}

int main(void)
{
    /* An odd size such as 69 means the record is packed with no alignment padding, so C callers
       and the library agree byte for byte. */
    expect("sizeof(SCANPARAMETER)", sizeof(SCANPARAMETER), 69);
    expect("sizeof(SCANNERABILITYEX)", sizeof(SCANNERABILITYEX), 142);
    expect("sizeof(SCANNERABILITY)", sizeof(SCANNERABILITY), 44);
    expect("sizeof(NVMDATA)", sizeof(NVMDATA), 128);
    expect("sizeof(IO_STATUS)", sizeof(IO_STATUS), 36);
    /* These offsets fall on unaligned positions, which would only hold with packing. */
    expect("offsetof(NVMDATA, RollerCount)", offsetof(NVMDATA, RollerCount), 73);
    expect("offsetof(NVMDATA, PowerOffTime)", offsetof(NVMDATA, PowerOffTime), 122);
    expect("sizeof(DEVICE_LIST_ENTRY)", sizeof(DEVICE_LIST_ENTRY), 1024);
    expect("sizeof(BOOL)", sizeof(BOOL), 4);
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
