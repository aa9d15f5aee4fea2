// The developers' console self-test behind the export UnitFunctionTest: the
// semaphore and thread classes, the USB path down to the controller's
// registers and memory, and a timing loop. Results go to standard output.
#pragma once

#include "platform/win_types.h"

// The vendor and product id Usb_Test looks for: a test board of its own,
// never the model's scanner (which only the device's API lock may touch).
constexpr WORD kSelfTestVendorId = 0x3350;
constexpr WORD kSelfTestProductId = 0xFFFE;

// 0 prints the menu; 1 Semaphore_Test, 2 Usb_Test, 3 Delay_Test. The test's
// result (1 passed, 0 failed or unknown parameter).
BOOL DoUnitFunctionTest(DWORD dwParam);
