// Process-wide state of the export layer.
#pragma once

#include "platform/win_types.h"

class ProcessState
{
public:
    // Tick count taken at process attach; part of the names of the devices
    // this process creates.
    static DWORD GetInstanceStamp();
    static void SetInstanceStamp(DWORD dwStamp);
};
