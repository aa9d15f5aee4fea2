// Helpers the kernel-object classes need: the version code, thread start and
// the permissions of objects shared between the service and user programs.
#pragma once

#include "win_types.h"

typedef void* HANDLE;
// A thread routine; its result is the thread's exit code (0).
typedef unsigned (*THREAD_START_ROUTINE)(void* pArgument);

// The permissions a shared object is created with: file mode bits and, when
// bHasGroup is set, the owning group.
struct SECURITY_DESCRIPTOR {
    DWORD dwMode;
    BOOL bHasGroup;
    DWORD dwGroupId;
    BOOL bLowIntegrityLabel; // recorded only; this platform has no integrity levels
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    SECURITY_DESCRIPTOR* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

class WindowsAPI
{
public:
    // Version codes of GetWindowsVersion.
    static constexpr DWORD kVersionMe = 2;
    static constexpr DWORD kVersionServer2003 = 8;
    static constexpr DWORD kVersionLater = 12;

    // The process-wide override when one is set, else the code of the running
    // system (12, any later version).
    static BOOL GetWindowsVersion(DWORD* pdwVersion);
    static void SetWindowsVersionOverride(DWORD dwVersion);
    static void ClearWindowsVersionOverride();

    // Starts start_routine(arg) at once on a new thread; the thread id goes
    // to *pdwThreadId. Null when the thread could not be started. The handle
    // is closed with CloseThreadHandle after an optional JoinThreadHandle.
    static HANDLE BeginThreadEx(THREAD_START_ROUTINE start_routine, void* arg, DWORD* pdwThreadId);
    static BOOL JoinThreadHandle(HANDLE hThread);
    static void CloseThreadHandle(HANDLE hThread);

    // Permissions for objects opened by the service and by users' programs:
    // mode 0660 with the group "scanner" when that group exists, else 0600
    // (and a logged warning, once per process). Nothing is world-accessible.
    // The id of the group "scanner" (the scanner's users); FALSE when the
    // machine has no such group.
    static BOOL GetScannerGroup(DWORD* pdwGroupId);
    static BOOL BuildSecurityAttribute(SECURITY_DESCRIPTOR* pSecurityDescriptor,
                                       SECURITY_ATTRIBUTES* pSecurityAttributes,
                                       BOOL bLowIntegrityLabel);
};
