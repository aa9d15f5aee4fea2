// l350-scan: scans pages with the L350 scanner into PNG, PNM, TIFF or PDF
// files through the exported driver library.
#include "area.h"
#include "errors.h"
#include "image_writer.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "scan_session.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace l350scan;

void OnSignal(int)
{
    g_interrupted = 1;
}

void CatchSignals()
{
    struct sigaction action {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // A reader of standard output that goes away (`l350-scan | head -c 10`)
    // must not kill the program mid-page: the write fails instead, and the
    // scan is stopped and its job ended like any other output failure.
    signal(SIGPIPE, SIG_IGN);
}

PageInfo PageOf(const SCANPARAMETER& request, const Options& options, unsigned index)
{
    PageInfo page;
    page.pixels = request.PixelNum;
    page.lines = request.LineNum;
    page.xres = request.XRes;
    page.yres = request.YRes;
    page.kind = request.BitsPerPixel == 1   ? PixelKind::kBilevel
                : request.BitsPerPixel == 8 ? PixelKind::kGray
                                            : PixelKind::kRgb;
    const bool bOneFilePerPage = options.bBatch && HasPageNumber(options.output);
    page.pageIndex = bOneFilePerPage ? 0 : index;
    // With a prompt the user may stop early: the count is not known.
    page.pageCount = bOneFilePerPage ? 1 : options.bBatchPrompt ? 0 : options.pages;
    return page;
}

// Waits for Enter before a further page; FALSE when the user ends the batch.
bool PromptForPage(unsigned page)
{
    std::fprintf(stderr, "Place page %u on the glass and press Enter (Ctrl-D to finish): ", page);
    std::fflush(stderr);
    std::string line;
    if (!std::getline(std::cin, line)) {
        std::fputc('\n', stderr);
        return false;
    }
    return !g_interrupted;
}

int Scan(const Options& options)
{
    const bool bStdout = options.output.empty() || options.output == "-";
    const bool bScan = !options.bCalibrate || !bStdout;
    if (bScan && bStdout && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "l350-scan: the image would go to the terminal: name a file with "
                             "--output\n");
        return kExitUsage;
    }
    CatchSignals();
    const bool bOneFilePerPage = options.bBatch && HasPageNumber(options.output);
    std::string error;
    // The (first) output file is made before the scanner is opened: a name
    // that cannot be written fails at once, not after a calibration and a
    // page of scanning.
    OutputFile file;
    if (bScan && !bStdout) {
        std::string name;
        PageFileName(options.output, 1, &name);
        if (!file.Create(name, &error)) {
            std::fprintf(stderr, "l350-scan: %s\n", error.c_str());
            return kExitOutput;
        }
    }
    int exitCode = kExitOk;
    ScanSession session;
    if (!session.Open(options.device, &exitCode))
        return exitCode;
    SCANPARAMETER request{};
    if (bScan && !BuildScanParameter(options, session.Ability(), &request, &error)) {
        std::fprintf(stderr, "l350-scan: %s\n", error.c_str());
        return kExitUsage;
    }
    ProgressBar progress(stderr, options.bProgress || ::isatty(STDERR_FILENO));
    if (!session.Calibrate(options.bCalibrate, progress, &exitCode))
        return exitCode;
    if (!bScan)
        return kExitOk;
    if (!session.StartJob(request, &exitCode))
        return exitCode;

    std::unique_ptr<ImageWriter> writer;
    for (unsigned page = 1; page <= options.pages; ++page) {
        if (page > 1 && options.bBatchPrompt && !PromptForPage(page)) {
            if (g_interrupted) { // Ctrl-C at the prompt: nothing is kept
                std::fprintf(stderr, "l350-scan: interrupted\n");
                return kExitInterrupted;
            }
            break; // end of input: the pages so far make the file
        }
        if (!writer) {
            FILE* fp = stdout;
            if (!bStdout) {
                std::string name;
                PageFileName(options.output, page, &name);
                if (file.Stream() == nullptr && !file.Create(name, &error)) {
                    std::fprintf(stderr, "l350-scan: %s\n", error.c_str());
                    return kExitOutput;
                }
                fp = file.Stream();
            }
            writer = MakeWriter(options.format, fp);
        }
        const std::string label = "Page " + std::to_string(page);
        if (!session.ScanPage(PageOf(request, options, page - 1), *writer, progress, label,
                              &exitCode))
            return exitCode; // the file's destructor removes the partial file
        if (bOneFilePerPage || page == options.pages) {
            if (!writer->Finish()) {
                std::fprintf(stderr, "l350-scan: %s\n", writer->Error().c_str());
                return kExitOutput;
            }
            writer.reset();
            if (!bStdout && !file.Commit(&error)) {
                std::fprintf(stderr, "l350-scan: %s\n", error.c_str());
                return kExitOutput;
            }
        }
    }
    // A batch ended early at the prompt: the pages scanned so far.
    if (writer) {
        if (!writer->Finish()) {
            std::fprintf(stderr, "l350-scan: %s\n", writer->Error().c_str());
            return kExitOutput;
        }
        if (!bStdout && !file.Commit(&error)) {
            std::fprintf(stderr, "l350-scan: %s\n", error.c_str());
            return kExitOutput;
        }
    }
    if (!session.EndJob(&exitCode))
        return exitCode;
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        std::fprintf(stderr, "l350-scan: %s\nTry 'l350-scan --help' for more information.\n",
                     error.c_str());
        return kExitUsage;
    }
    if (options.bHelp) {
        std::fputs(HelpText().c_str(), stdout);
        return kExitOk;
    }
    if (options.bVersion) {
        std::printf("l350-scan (L350 scanner software) %s\n", L350_VERSION);
        return kExitOk;
    }
    if (options.bListDevices)
        return ListDevices();
    return Scan(options);
}
