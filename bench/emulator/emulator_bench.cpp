// The emulator's cost of a page: a letter page (8.5 x 11 in) scanned in colour
// at 300 and 600 dpi, 8 bits, as fast as possible, from the first register
// write to the last byte read, in CPU time of the whole process. The scan is
// programmed as the engine programs a page scan: three sensor lines an image
// line, the carriage moving one image line per image line time, the data read
// in blocks through the in-process device.
#include "api/global_information.h"
#include "asic/asic_control.h"
#include "asic/register_fields.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

bool WriteTable(ASICControl& control, DWORD address, const std::vector<uint16_t>& table)
{
    std::vector<BYTE> bytes(table.size() * 2);
    for (size_t i = 0; i < table.size(); ++i) {
        bytes[2 * i] = static_cast<BYTE>(table[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(table[i] >> 8);
    }
    return control.WriteBulkData(address, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Scans one colour letter page at dpi; returns the bytes read (0 on failure).
size_t ScanPage(uint32_t dpi, int run)
{
    using namespace RegisterField;
    l350emu::Options options;
    options.seed = 1;
    std::string error;
    std::shared_ptr<l350emu::Scanner> scanner = l350emu::Scanner::Create(options, &error);
    if (!scanner) {
        return 0;
    }
    l350emu::InProcessDevice device("bench" + std::to_string(run), scanner);
    DEVICE_ENTRY entry{};
    std::strncpy(entry.pszDeviceName, device.Path().c_str(), sizeof(entry.pszDeviceName) - 1);
    ASICControl control;
    if (!control.Init(&entry, nullptr) || !control.LoadDefaultRegisters()) {
        return 0;
    }
    auto set = [&](DWORD field, DWORD value) {
        return control.WriteRegisterByIndex(field, value) != FALSE;
    };
    const uint32_t P = 864 * dpi / 300;
    const uint32_t lines = 11 * dpi;
    const DWORD period = 1904 * dpi / 300;
    const uint32_t exposure = 500 * dpi / 300;
    bool ok = set(CLKSET, 3) && set(SCANMOD, 0) && set(DUMMY, 24) && set(STRPIXEL, 97) &&
              set(ENDPIXEL, 97 + P) && set(BITSET, 0) && set(CCDLMT, 2) && set(FILTER, 0) &&
              set(LINESEL, 0) && set(LINCNT, lines * 3) && set(EXPDMY, 92) &&
              set(EXPR, 92 + exposure) && set(EXPG, 92 + exposure) && set(EXPB, 92 + exposure) &&
              set(LPERIOD, period) && set(LAMPPWR, 1) && set(DVDSET, 0) && set(GMMENB, 0) &&
              set(R1DWN, 64) && set(R2UP, 1023);
    ok = ok && control.WriteAFERegister(0, 0x20) && control.WriteAFERegister(1, 0xCF);
    for (BYTE c = 0; c < 3 && ok; ++c) {
        ok = control.WriteAFERegister(2 + c, 25) && control.WriteAFERegister(5 + c, 50);
    }
    const auto cruise = static_cast<uint16_t>(period * 3 * dpi / 1200);
    ok = ok && WriteTable(control, 0x10000000, std::vector<uint16_t>(4, cruise)) &&
         set(STEPNO, 4) && set(STEPSEL, 1) && set(FASTFED, 0) && set(FEEDL, 740) &&
         set(MTRREV, 0) && set(HOMENEG, 0) && set(MTRPWR, 1) && set(SCAN, 1) && set(MOVE, 255);
    if (!ok) {
        return 0;
    }
    const size_t lineBytes = size_t(3) * P;
    const uint32_t blockLines = 3 * 32;
    std::vector<BYTE> block(lineBytes * blockLines);
    size_t total = 0;
    for (uint32_t done = 0; done < lines * 3; done += blockLines) {
        const uint32_t n = std::min(blockLines, lines * 3 - done);
        if (!control.ReadBulkData(0x10000000, block.data(), static_cast<DWORD>(n * lineBytes))) {
            return 0;
        }
        total += n * lineBytes;
    }
    return total;
}

void BM_ColourLetterPage(benchmark::State& state)
{
    const auto dpi = static_cast<uint32_t>(state.range(0));
    int run = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes += ScanPage(dpi, run++);
    }
    if (bytes == 0) {
        state.SkipWithError("the scan failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ColourLetterPage)
    ->Arg(300)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

} // namespace
