// A controller-layer object that converts register codes without a device,
// and scan parameter records as the driver core makes them.
#pragma once

#include "asic/asic_control.h"
#include "core/hw_records.h"
#include "timing/timing_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace l350test
{

inline HW_SCANPARAMETER MakeParameter(DWORD dwRes, DWORD dwScanMode, DWORD dwBits = 8)
{
    HW_SCANPARAMETER p;
    std::memset(&p, 0, sizeof(p));
    p.dwScanMode = dwScanMode;
    p.dwBitsPerSample = dwBits;
    p.dwHW_XRes = dwRes;
    p.dwHW_YRes = dwRes;
    p.dwShadingEnable = 1;
    p.dwPowerType = kBusPower;
    p.dwLED[0] = p.dwLED[1] = p.dwLED[2] = 500;
    p.dwLineNum = 100;
    return p;
}

class TimingFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(asic.InitRegisterTable()); }

    ASICControl asic;
};

} // namespace l350test
