// Command line of l350-scan: what to scan, how, and where to put it.
#pragma once

#include <string>
#include <vector>

namespace l350scan
{

enum class Mode { kLineart, kHalftone, kGray, kColor };
enum class Format { kPng, kPnm, kTiff, kPdf };

struct Options {
    std::string device; // empty: the scanner the library opens
    Mode mode = Mode::kColor;
    unsigned resolution = 300; // dots per inch, both directions
    double leftMm = 0;
    double topMm = 0;
    double widthMm = -1;          // negative: to the right edge of the glass
    double heightMm = -1;         // negative: to the bottom edge of the glass
    unsigned halftonePattern = 1; // 0-5 patterns, 6 error diffusion
    bool bHalftoneGiven = false;
    Format format = Format::kPng;
    bool bFormatGiven = false;
    std::string output; // empty or "-": standard output
    unsigned pages = 1;
    bool bBatch = false;
    bool bBatchPrompt = false;
    bool bProgress = false;
    bool bCalibrate = false;
    bool bListDevices = false;
    bool bHelp = false;
    bool bVersion = false;
};

// Parses the arguments (argv[0] is the program). FALSE with a one-line reason
// in *pError for anything malformed, unknown or contradictory.
bool ParseOptions(const std::vector<std::string>& args, Options* pOptions, std::string* pError);

// The --help text.
std::string HelpText();

const char* ModeName(Mode mode);
const char* FormatName(Format format);

// The file name of page n (from 1) of a batch: "%d" replaced by n, "%%" by
// "%". FALSE when the pattern holds any other "%" sequence.
bool PageFileName(const std::string& pattern, unsigned page, std::string* pName);
// Whether the name has a "%d" (one file per page).
bool HasPageNumber(const std::string& pattern);

} // namespace l350scan
