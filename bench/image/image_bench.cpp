// Throughput of the image pipeline's steps on whole pages, in bytes of
// scanned input per second, beside a plain memory copy of the same bytes.
// Pages: 300 dpi letter (2550 x 3300), gray and colour, and a 1200 dpi
// colour strip (10200 pixels x 256 lines).
#include "image/cir_buf.h"
#include "image/image_process.h"
#include "image/line_kernels.h"
#include "image/scale_gray_to_lineart.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{

// Sets how many lines go into each filling, as 524288 divided by the bytes of a line: 205 lines
// for the 300 dpi gray page (2550 bytes), 68 for 300 dpi colour (7650 bytes) and 17 for the 1200
// dpi strip (30600 bytes).
constexpr DWORD kLineBufferBytes = 524288;

// L350_BENCH_ISA=plain, avx2 or avx512 (without VBMI) holds the kernels to that
// instruction set, to measure the versions other processors run.
const bool g_bInstructionSetChosen = [] {
    // Read once during static initialisation, so the kernel choice is made before any benchmark
    // runs. A value other than the three names changes nothing but still yields true.
    const char* pszSet = std::getenv("L350_BENCH_ISA");
    if (pszSet == nullptr)
        return false;
    using line_kernels::InstructionSet;
    if (std::strcmp(pszSet, "plain") == 0)
        line_kernels::UseInstructionSet(InstructionSet::kPlain);
    else if (std::strcmp(pszSet, "avx2") == 0)
        line_kernels::UseInstructionSet(InstructionSet::kAvx2);
    else if (std::strcmp(pszSet, "avx512") == 0)
        line_kernels::UseInstructionSet(InstructionSet::kAvx512);
    return true;
}();

// dwType 1 is one byte a pixel; any other type is counted as three bytes a pixel by BytesPerLine.
struct Page {
    DWORD dwPixels, dwLines, dwType;
};
constexpr Page kGray300{2550, 3300, 1};
constexpr Page kColor300{2550, 3300, 2};
// Only 256 lines of the 1200 dpi page, so a run stays short while the lines stay full width.
constexpr Page kColor1200{10200, 256, 2};

DWORD BytesPerLine(const Page& page)
{
    // For example, 300 dpi colour gives 2550 x 3 = 7650 bytes.
    return page.dwPixels * (page.dwType == 1 ? 1 : 3);
}

std::vector<BYTE> RandomPage(const Page& page)
{
    std::vector<BYTE> data(size_t{BytesPerLine(page)} * page.dwLines);
    // A fixed seed gives every benchmark and every run the same bytes. Each 32-bit draw is cut to
    // its low byte.
    std::mt19937 random(1);
    for (BYTE& b : data)
        b = static_cast<BYTE>(random());
    return data;
}

// Feeds the page through one step in fillings of the read path's size. The
// fillings are made before the timing starts, so that the step alone is timed:
// it reads the page's bytes once and writes its output, as a copy does.
void RunStep(benchmark::State& state, const Page& page, ImageProcess& step,
             const std::function<void()>& setUp)
{
    const std::vector<BYTE> data = RandomPage(page);
    const DWORD dwBytes = BytesPerLine(page);
    // Whole lines only, so a filling never splits a line.
    const DWORD dwChunk = kLineBufferBytes / dwBytes;
    std::vector<std::unique_ptr<ImageBuffer>> fillings;
    // The last filling takes the remainder: the 3300-line gray page gives 16 fillings of 205 lines
    // and one of 20.
    for (DWORD dwLine = 0; dwLine < page.dwLines; dwLine += dwChunk) {
        const DWORD n = std::min(dwChunk, page.dwLines - dwLine);
        auto input = std::make_unique<ImageBuffer>();
        // Every filling gets dwChunk lines of room, the short last one included, so all inputs
        // have the same capacity.
        input->Allocate(page.dwType, page.dwPixels, dwChunk);
        std::memcpy(input->GetBuffer(), &data[size_t{dwLine} * dwBytes], size_t{n} * dwBytes);
        // The first and last fillings of the page are marked by comparing dwLine with 0 and dwLine
        // + n with the page's length.
        input->SetLines(0, n, dwLine == 0, 0, dwLine + n == page.dwLines, n - 1);
        fillings.push_back(std::move(input));
    }
    // One output buffer is reused for every filling and iteration, so allocation stays out of the
    // timed loop as far as the step reuses it.
    ImageBuffer output;
    for (auto _ : state) {
        // Runs inside the timed loop, once a page, before the first filling, so a step that keeps
        // state can start each page from the same parameters.
        setUp();
        for (const auto& input : fillings) {
            step.Process(input.get(), &output);
            benchmark::DoNotOptimize(output.GetBuffer());
        }
    }
    // Counts the page's input bytes, so the rate compares directly with BM_MemoryCopy on the same
    // page.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_MemoryCopy(benchmark::State& state, Page page)
{
    const std::vector<BYTE> data = RandomPage(page);
    std::vector<BYTE> copy(data.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so the memcpy is not dropped from the
        // loop.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_GammaMapping(benchmark::State& state, Page page)
{
    GammaMapping gamma;
    GAMMA_PARAMETER parameter{};
    parameter.dwType = page.dwType;
    parameter.dwPixels = page.dwPixels;
    // An inverting table, the same for all three channels; gray pages use only the first.
    for (int i = 0; i < 256; ++i)
        parameter.byTable[0][i] = parameter.byTable[1][i] = parameter.byTable[2][i] =
            static_cast<BYTE>(255 - i);
    gamma.SetParameter(parameter);
    RunStep(state, page, gamma, [] {});
}

void BM_ColorRegAdjust(benchmark::State& state, Page page)
{
    ColorRegAdjust step;
    COLOR_REG_PARAMETER parameter{};
    // Always colour: this step is registered only with colour pages.
    parameter.dwType = 2;
    parameter.dwPixels = page.dwPixels;
    const DWORD dwLED[3] = {1800, 1500, 1300};
    ColorRegAdjust::ComputeWeights(dwLED, 5000, parameter.lfWeight);
    // The parameter is set again before each page, so every timed page starts registration from
    // the same state.
    RunStep(state, page, step, [&] { step.SetParameter(parameter); });
}

enum class Conversion { kResample200, kThreshold, kDither, kErrorDiffusion };

void BM_ScaleGrayToLineartCopy(benchmark::State& state, Page page, Conversion conversion)
{
    const std::vector<BYTE> data = RandomPage(page);
    const DWORD dwSrcBytes = BytesPerLine(page);
    const bool bResample = conversion == Conversion::kResample200;
    // Resampling 300 to 200 dpi keeps two thirds in each direction: 2550 x 3300 becomes 1700 x
    // 2200.
    const DWORD dwDstPixels = bResample ? page.dwPixels * 2 / 3 : page.dwPixels;
    const DWORD dwDstLines = bResample ? page.dwLines * 2 / 3 : page.dwLines;
    // Resampling keeps the source type (1 or 3 bytes a pixel). The bilevel cases pack 8 pixels a
    // byte: 2550 / 8 = 318 bytes, and integer division drops the last 6 pixels.
    const DWORD dwDstBytes = bResample ? dwDstPixels * (page.dwType == 1 ? 1 : 3) : dwDstPixels / 8;

    // One spare line of room comes before the page's bytes, and the line buffer begins after it,
    // as in BM_Pipeline, where that slot holds the previous filling's last row.
    std::vector<BYTE> keep(dwSrcBytes + data.size());
    std::memcpy(keep.data() + dwSrcBytes, data.data(), data.size());
    std::vector<BYTE> grayLine(dwDstPixels), out(size_t{dwDstBytes} * dwDstLines);
    std::vector<short> err0(dwDstPixels), err1(dwDstPixels);

    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = 300;
    p.wXRes = p.wYRes = bResample ? 200 : 300;
    p.dwSrcPixels = page.dwPixels;
    p.dwSrcLines = page.dwLines;
    p.wSrcType = static_cast<WORD>(page.dwType);
    p.pbyLineBuffer = keep.data() + dwSrcBytes;
    // The whole page is handed over as one valid line buffer, and the whole output is requested,
    // so a single call converts the entire page.
    p.dwLineBufferSize = p.dwValidBytes = static_cast<DWORD>(data.size());
    p.pbyGrayLine = grayLine.data();
    p.dwDstPixels = dwDstPixels;
    p.dwDstLines = dwDstLines;
    p.wDstType = bResample ? static_cast<WORD>(page.dwType) : 0;
    p.dwBilevelMethod = conversion == Conversion::kDither           ? kBilevelDither
                        : conversion == Conversion::kErrorDiffusion ? kBilevelErrorDiffusion
                                                                    : kBilevelThreshold;
    p.dwDitherPattern = 1;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();
    p.pbyOutput = out.data();
    p.dwRequested = static_cast<DWORD>(out.size());
    for (auto _ : state) {
        DWORD dwTransfer = 0;
        BOOL bReload = FALSE;
        ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload);
        // The case is marked failed when a call delivers less than the full page.
        if (dwTransfer != out.size())
            state.SkipWithError("short conversion");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The read path's whole chain on a page, in fillings of the line buffer's
// size: colour registration (colour pages), gamma, then the conversion into
// the caller's buffer (resampling, bit conversion or a plain copy). The line
// buffer keeps the previous filling's last row just before its start, as the
// read path does. Bytes counted: scanned input.
void BM_Pipeline(benchmark::State& state, Page page, WORD wSrcRes, WORD wRes, WORD wDstType,
                 DWORD dwMethod)
{
    const std::vector<BYTE> data = RandomPage(page);
    const DWORD S = BytesPerLine(page);
    const DWORD dwChunk = kLineBufferBytes / S;
    const bool bColour = page.dwType == 2;
    // The product is widened to 64 bits before dividing. For example, the 1200 dpi strip at 1000
    // dpi gives 10200 x 1000 / 1200 = 8500 pixels and 256 x 1000 / 1200 = 213 lines.
    const DWORD dwDstPixels = static_cast<DWORD>(uint64_t{page.dwPixels} * wRes / wSrcRes);
    const DWORD dwDstLines = static_cast<DWORD>(uint64_t{page.dwLines} * wRes / wSrcRes);
    // Target bytes a line: type 0 packs 8 pixels a byte, type 1 uses one byte a pixel, and any
    // other type uses three. For example, 1700 colour pixels give 5100 bytes.
    const DWORD T = wDstType == 0 ? dwDstPixels / 8 : dwDstPixels * (wDstType == 1 ? 1 : 3);

    ColorRegAdjust registration;
    COLOR_REG_PARAMETER reg{};
    reg.dwType = 2;
    reg.dwPixels = page.dwPixels;
    const DWORD dwLED[3] = {1800, 1500, 1300};
    ColorRegAdjust::ComputeWeights(dwLED, 5000, reg.lfWeight);
    GammaMapping gamma;
    GAMMA_PARAMETER gam{};
    gam.dwType = page.dwType;
    gam.dwPixels = page.dwPixels;
    for (int i = 0; i < 256; ++i) {
        // Each channel gets a different table, so an output that mixes up channels would differ.
        gam.byTable[0][i] = static_cast<BYTE>(255 - i);
        gam.byTable[1][i] = static_cast<BYTE>(i / 2 + 60);
        gam.byTable[2][i] = static_cast<BYTE>(i ^ 0x3C);
    }
    gamma.SetParameter(gam);

    ImageBuffer input, registered, gammaOut;
    input.Allocate(page.dwType, page.dwPixels, dwChunk);
    const DWORD dwBufferLines = dwChunk + 1; // registration may give one more
    // S bytes for the previous row's slot plus dwBufferLines lines of line buffer.
    std::vector<BYTE> keep(size_t{S} * (dwBufferLines + 1));
    std::vector<BYTE> grayLine(dwDstPixels), out(size_t{T} * dwDstLines);
    std::vector<short> err0(dwDstPixels), err1(dwDstPixels);

    SCALE_PARAMETER p{};
    p.wHW_XRes = p.wHW_YRes = wSrcRes;
    p.wXRes = p.wYRes = wRes;
    p.dwSrcPixels = page.dwPixels;
    p.dwSrcLines = page.dwLines;
    p.wSrcType = static_cast<WORD>(page.dwType);
    p.pbyLineBuffer = keep.data() + S;
    p.dwLineBufferSize = S * dwBufferLines;
    p.pbyGrayLine = grayLine.data();
    p.dwDstPixels = dwDstPixels;
    p.dwDstLines = dwDstLines;
    p.wDstType = wDstType;
    p.dwBilevelMethod = dwMethod;
    p.pnErrorRow[0] = err0.data();
    p.pnErrorRow[1] = err1.data();

    for (auto _ : state) {
        if (bColour)
            registration.SetParameter(reg);
        DWORD dwMoved = 0;    // source lines that reached the line buffer
        DWORD dwValid = 0;    // bytes in the line buffer
        DWORD dwReturned = 0; // target bytes delivered
        for (DWORD dwLine = 0; dwLine < page.dwLines; dwLine += dwChunk) {
            const DWORD n = std::min(dwChunk, page.dwLines - dwLine);
            std::memcpy(input.GetBuffer(), &data[size_t{dwLine} * S], size_t{n} * S);
            input.SetLines(0, n, dwLine == 0, 0, dwLine + n == page.dwLines, n - 1);
            if (bColour) {
                registration.Process(&input, &registered);
                gamma.Process(&registered, &gammaOut);
            } else {
                gamma.Process(&input, &gammaOut);
            }
            // Saves the last row of the previous filling into the slot just before the line buffer
            // before the next move overwrites it. On the first filling dwValid is 0, so nothing is
            // copied.
            if (dwValid > 0)
                std::memcpy(keep.data(), p.pbyLineBuffer + dwValid - S, S);
            // The conversion is told which source line the buffer starts at: the count of lines
            // moved so far.
            p.dwFirstLine = dwMoved;
            dwValid = 0;
            gammaOut.MoveDataToRawBuffer(p.pbyLineBuffer, p.dwLineBufferSize, &dwValid);
            // Counts whole lines only. dwValid is a multiple of S whenever the move hands over
            // complete lines.
            dwMoved += dwValid / S;
            p.dwValidBytes = dwValid;
            // The output pointer, space left and first target line all advance by what earlier
            // fillings delivered. T divides dwReturned as long as each call delivers whole target
            // lines.
            p.pbyOutput = out.data() + dwReturned;
            p.dwRequested = static_cast<DWORD>(out.size()) - dwReturned;
            p.dwDelivered = 0;
            p.dwFirstTargetLine = dwReturned / T;
            DWORD dwTransfer = 0;
            BOOL bReload = FALSE;
            ScaleGrayToLineartCopy(&p, &dwTransfer, &bReload);
            dwReturned += dwTransfer;
        }
        // After all fillings the whole target page must have been delivered, or the case is marked
        // failed.
        if (dwReturned != out.size())
            state.SkipWithError("short page");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// One producer thread pushes 129,600-byte blocks, the benchmark thread pops them.
void BM_CirBufPushPop(benchmark::State& state)
{
    constexpr DWORD kBlock = 129600;
    constexpr DWORD kBlocksPerRound = 400;
    CirBuf queue;
    // Reset is called before each round so every round starts from an empty queue.
    queue.Init(kBlock, 100);
    std::vector<BYTE> source(kBlock, 0x5A), sink(kBlock);
    for (auto _ : state) {
        queue.Reset();
        // The producer thread is created and joined inside the timed loop, so thread start-up is
        // part of each round of 400 x 129600 = 51.84 MB.
        std::thread producer([&] {
            for (DWORD i = 0; i < kBlocksPerRound; ++i)
                queue.Push(source.data(), kBlock);
        });
        for (DWORD i = 0; i < kBlocksPerRound; ++i)
            queue.Pop(sink.data(), kBlock);
        // The join comes before the next iteration's Reset, so Reset never runs while the producer
        // is still pushing.
        producer.join();
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlocksPerRound * kBlock);
}

} // namespace

// Plain copies of the same three pages give the baseline that each step's rate is read against.
BENCHMARK_CAPTURE(BM_MemoryCopy, gray300, kGray300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemoryCopy, color300, kColor300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemoryCopy, color1200strip, kColor1200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GammaMapping, gray300, kGray300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GammaMapping, color300, kColor300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GammaMapping, color1200strip, kColor1200)->Unit(benchmark::kMillisecond);
// Registration is measured on the colour pages only.
BENCHMARK_CAPTURE(BM_ColorRegAdjust, color300, kColor300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColorRegAdjust, color1200strip, kColor1200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, resample200_gray300, kGray300,
                  Conversion::kResample200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, resample200_color300, kColor300,
                  Conversion::kResample200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, resample200_color1200strip, kColor1200,
                  Conversion::kResample200)
    ->Unit(benchmark::kMillisecond);
// Bit conversions are measured on the gray page only, at its own resolution.
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, threshold_gray300, kGray300, Conversion::kThreshold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, dither_gray300, kGray300, Conversion::kDither)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleGrayToLineartCopy, errordiffusion_gray300, kGray300,
                  Conversion::kErrorDiffusion)
    ->Unit(benchmark::kMillisecond);
// Whole chains: colour down to 200 dpi, the 1200 dpi strip down to 1000 dpi, and gray to lineart
// by error diffusion.
BENCHMARK_CAPTURE(BM_Pipeline, colour300_to200, kColor300, WORD{300}, WORD{200}, WORD{2},
                  kBilevelThreshold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, colour1200strip_to1000, kColor1200, WORD{1200}, WORD{1000}, WORD{2},
                  kBilevelThreshold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, gray300_errordiffusion, kGray300, WORD{300}, WORD{300}, WORD{0},
                  kBilevelErrorDiffusion)
    ->Unit(benchmark::kMillisecond);
// Wall time, because the work is split between the producer and the benchmark thread, and the
// timing thread's CPU time alone would leave out the producer.
BENCHMARK(BM_CirBufPushPop)->Unit(benchmark::kMillisecond)->UseRealTime();
