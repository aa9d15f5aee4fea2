// Cost of building a TimingTable: the scan engine makes one for every scan
// setup, calibration pass and paper move.
#include "asic/asic_control.h"
#include "core/hw_records.h"
#include "timing/timing_table.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

void BM_TimingTableInit(benchmark::State& state)
{
    ASICControl asic;
    if (!asic.InitRegisterTable()) {
        state.SkipWithError("register table");
        return;
    }
    // Every field not set below stays zero; range(0) gives both resolutions and range(1) the scan
    // mode, so runs differ only in dpi and colour.
    HW_SCANPARAMETER p;
    std::memset(&p, 0, sizeof(p));
    p.dwScanMode = static_cast<DWORD>(state.range(1));
    p.dwBitsPerSample = 8;
    p.dwHW_XRes = p.dwHW_YRes = static_cast<DWORD>(state.range(0));
    p.dwShadingEnable = 1;
    // Fast feed is on only for the 600 and 1200 dpi runs.
    p.dwFastFeed = p.dwHW_YRes >= 600 ? 1 : 0;
    p.dwLineNum = 3300;

    for (auto _ : state) {
        TimingTable table;
        if (!table.Init(&p, &asic)) {
            state.SkipWithError(table.GetErrorDescription());
            return;
        }
        // Reading two results keeps the work of Init from being optimized away.
        benchmark::DoNotOptimize(table.getFEEDL());
        benchmark::DoNotOptimize(table.getZ2MOD());
    }
}
// ArgsProduct gives 3 × 2 = 6 runs, each reported in microseconds.
BENCHMARK(BM_TimingTableInit)
    ->ArgNames({"dpi", "colour"})
    ->ArgsProduct({{300, 600, 1200}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
