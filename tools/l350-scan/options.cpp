/*
 * Turns the program's argument list into an Options record and validates it. ParseOptions walks
 * the arguments left to right and matches each one against the kOptions table by its long or short
 * name. It takes the option's value from the same argument or the next one and hands it to Apply,
 * which parses the value and stores it in a local Options. Once every argument is read, Check
 * infers the format from the output name and rejects contradictory combinations, unless --help or
 * --version was given; only then is the record copied out, so *pOptions is untouched on failure.
 * PageFileName and HasPageNumber expand and detect the %d page placeholder used for batch output.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace l350scan
{
namespace
{

// Case-insensitive comparison through POSIX strcasecmp, so "Color", "COLOR" and "color" all match
// the same keyword.
bool EqualNoCase(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Accepts each mode by name in any case, with both spellings of gray and color; on an unknown word
// it returns false and leaves *pMode as it was.
bool ParseMode(const std::string& text, Mode* pMode)
{
    if (EqualNoCase(text, "lineart"))
        *pMode = Mode::kLineart;
    else if (EqualNoCase(text, "halftone"))
        *pMode = Mode::kHalftone;
    else if (EqualNoCase(text, "gray") || EqualNoCase(text, "grey"))
        *pMode = Mode::kGray;
    else if (EqualNoCase(text, "color") || EqualNoCase(text, "colour"))
        *pMode = Mode::kColor;
    else
        return false;
    return true;
}

// Same scheme for output formats; "tif" and "tiff" both give kTiff.
bool ParseFormat(const std::string& text, Format* pFormat)
{
    if (EqualNoCase(text, "png"))
        *pFormat = Format::kPng;
    else if (EqualNoCase(text, "pnm"))
        *pFormat = Format::kPnm;
    else if (EqualNoCase(text, "tiff") || EqualNoCase(text, "tif"))
        *pFormat = Format::kTiff;
    else if (EqualNoCase(text, "pdf"))
        *pFormat = Format::kPdf;
    else
        return false;
    return true;
}

// A whole decimal number in [lo, hi], nothing else in the text.
bool ParseUnsigned(const std::string& text, unsigned long lo, unsigned long hi, unsigned* pValue)
{
    // strtoul alone would skip leading spaces and accept a sign, turning "-1" into a huge value;
    // requiring a digit first rejects those.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // Cleared so that an ERANGE set by this strtoul call can be told apart from an earlier errno.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // *end must be the terminator, so "300dpi" or "12 " fail; range is checked before the
    // narrowing to unsigned, so "1201" against hi 1200 fails.
    if (errno != 0 || *end != '\0' || value < lo || value > hi)
        return false;
    *pValue = unsigned(value);
    return true;
}

// A length in millimetres: finite, not negative, nothing else in the text.
bool ParseMillimetres(const std::string& text, double* pValue)
{
    // A leading digit or dot keeps strtod from accepting spaces, a sign, or words such as "inf"
    // and "nan"; ".5" is still allowed.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The isfinite check and the 10000 mm ceiling bound the value: "1e9" parses fully but fails
    // the limit, while "2.5e1" gives 25.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > 10000)
        return false;
    *pValue = value;
    return true;
}

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    const std::string s(suffix);
    // Compares only the tail of the text; a text shorter than the suffix never matches.
    return text.size() >= s.size() && EqualNoCase(text.substr(text.size() - s.size()), suffix);
}

// One row of the option table: the long name used for lookup and in messages, an optional
// one-letter alias, and whether a value follows.
struct OptionDef {
    const char* pszLong;
    char chShort; // 0: none
    // True when the option needs a value, given inline or as the next argument.
    bool bArgument;
};

// Lookup table for ParseOptions; each long name here is dispatched by the same string in Apply.
constexpr OptionDef kOptions[] = {
    {"device", 'd', true},        {"mode", 'm', true},
    {"resolution", 'r', true},    {"left", 'l', true},
    {"top", 't', true},           {"width", 'x', true},
    {"height", 'y', true},        {"halftone-pattern", 0, true},
    {"format", 'f', true},        {"output", 'o', true},
    {"batch", 'b', true},         {"batch-prompt", 0, false},
    {"progress", 'p', false},     {"calibrate", 0, false},
    {"list-devices", 'L', false}, {"help", 'h', false},
    {"version", 'V', false},
};

// Parses one option's value and stores it in *o; the long name selects the branch, and an invalid
// value yields a message naming both the value and the option.
bool Apply(const OptionDef& def, const std::string& value, Options* o, std::string* pError)
{
    const std::string name = def.pszLong;
    // Builds the uniform error text and returns false, so each branch can end with return
    // bad(...).
    auto bad = [&](const char* what) {
        *pError = "invalid argument '" + value + "' for --" + name + ": " + what;
        return false;
    };
    if (name == "device") {
        if (value.empty())
            return bad("empty device name");
        o->device = value;
    } else if (name == "mode") {
        if (!ParseMode(value, &o->mode))
            return bad("expected Lineart, Halftone, Gray or Color");
    } else if (name == "resolution") {
        if (!ParseUnsigned(value, 1, 1200, &o->resolution))
            return bad("expected dots per inch from 1 to 1200");
    } else if (name == "left" || name == "top" || name == "width" || name == "height") {
        // All four lengths share one parser; the conditional chain below picks which field
        // receives the result.
        double lf = 0;
        if (!ParseMillimetres(value, &lf))
            return bad("expected a length in millimetres, not negative");
        (name == "left"    ? o->leftMm
         : name == "top"   ? o->topMm
         : name == "width" ? o->widthMm
                           : o->heightMm) = lf;
    } else if (name == "halftone-pattern") {
        // The word "diffusion" maps to 6, one past the numeric patterns 0 to 5, as Options defines
        // the field.
        if (EqualNoCase(value, "diffusion"))
            o->halftonePattern = 6;
        else if (!ParseUnsigned(value, 0, 5, &o->halftonePattern))
            return bad("expected a pattern from 0 to 5 or 'diffusion'");
        // Recorded so that Check can reject a pattern given without Halftone mode.
        o->bHalftoneGiven = true;
    } else if (name == "format") {
        if (!ParseFormat(value, &o->format))
            return bad("expected png, pnm, tiff or pdf");
        // Marks an explicit format so that Check does not replace it from the output extension.
        o->bFormatGiven = true;
    } else if (name == "output") {
        if (value.empty())
            return bad("empty file name");
        o->output = value;
    } else if (name == "batch") {
        if (!ParseUnsigned(value, 1, 9999, &o->pages))
            return bad("expected a number of pages from 1 to 9999");
        // bBatch marks that batch output was asked for even when N is 1; a repeated --batch
        // overwrites the page count.
        o->bBatch = true;
    } else if (name == "batch-prompt") {
        o->bBatchPrompt = true;
    } else if (name == "progress") {
        o->bProgress = true;
    } else if (name == "calibrate") {
        o->bCalibrate = true;
    } else if (name == "list-devices") {
        o->bListDevices = true;
    } else if (name == "help") {
        o->bHelp = true;
    } else if (name == "version") {
        o->bVersion = true;
    }
    return true;
}

// Checks between options, once all are read.
bool Check(Options* o, std::string* pError)
{
    // An empty output or "-" means standard output; the name checks and extension inference below
    // are skipped then.
    const bool bStdout = o->output.empty() || o->output == "-";
    // Without --format the extension decides, in any case: "scan.PGM" gives pnm and "a.tiff" gives
    // tiff, while any other extension keeps the default png.
    if (!o->bFormatGiven && !bStdout) {
        if (EndsWithNoCase(o->output, ".pnm") || EndsWithNoCase(o->output, ".pbm") ||
            EndsWithNoCase(o->output, ".pgm") || EndsWithNoCase(o->output, ".ppm"))
            o->format = Format::kPnm;
        else if (EndsWithNoCase(o->output, ".tif") || EndsWithNoCase(o->output, ".tiff"))
            o->format = Format::kTiff;
        else if (EndsWithNoCase(o->output, ".pdf"))
            o->format = Format::kPdf;
    }
    // Checked after all options are read, so the order of --mode and --halftone-pattern on the
    // command line does not matter.
    if (o->bHalftoneGiven && o->mode != Mode::kHalftone) {
        *pError = "--halftone-pattern needs --mode Halftone";
        return false;
    }
    if (o->bBatchPrompt && !o->bBatch) {
        *pError = "--batch-prompt needs --batch";
        return false;
    }
    if (!bStdout) {
        std::string name;
        // Expanding page 1 only validates the pattern and the result is discarded: "p%s.png" fails
        // here, while "p%%.png" passes.
        if (!PageFileName(o->output, 1, &name)) {
            *pError = "invalid output name '" + o->output + "': only %d and %% may follow a %";
            return false;
        }
        // A %d name without --batch is refused.
        if (HasPageNumber(o->output) && !o->bBatch) {
            *pError = "an output name with %d needs --batch";
            return false;
        }
    }
    // A PNG file stores one page, so more than one page needs a %d name that gives a file per
    // page. Example: --batch 3 -o out.png fails, -o page%d.png passes, and --batch 1 passes with
    // either name.
    if (o->bBatch && o->pages > 1 && o->format == Format::kPng &&
        (bStdout || !HasPageNumber(o->output))) {
        *pError = "a PNG file holds one page: name the pages with %d in --output "
                  "(page%d.png), or choose --format tiff, pdf or pnm";
        return false;
    }
    return true;
}

} // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* pOptions, std::string* pError)
{
    // Parsed into a local so that *pOptions is written only after every check passes.
    Options o;
    // args[0] is the program name and is skipped.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionDef* pDef = nullptr;
        std::string value;
        bool bInline = false;
        // Long form is "--name" or "--name=value"; a bare "--" is too short and falls to the
        // unexpected-argument branch.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            // The name ends at the first '=' if there is one: for "--mode=Gray", eq is 6 and the
            // length eq - 2 gives "mode".
            const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
            for (const OptionDef& def : kOptions) {
                if (name == def.pszLong)
                    pDef = &def;
            }
            if (pDef == nullptr) {
                *pError = "unknown option '--" + name + "' (see --help)";
                return false;
            }
            // An inline value is taken verbatim, even when empty as in "--output=", so Apply
            // decides whether it is acceptable.
            if (eq != std::string::npos) {
                if (!pDef->bArgument) {
                    *pError = "option '--" + name + "' takes no argument";
                    return false;
                }
                value = arg.substr(eq + 1);
                bInline = true;
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            // Short form: "-m" takes its value from the next argument and "-mGray" inline; flags
            // cannot be bundled, so "-pL" is refused as an argument to -p.
            for (const OptionDef& def : kOptions) {
                if (def.chShort != 0 && def.chShort == arg[1])
                    pDef = &def;
            }
            if (pDef == nullptr) {
                *pError = "unknown option '" + arg.substr(0, 2) + "' (see --help)";
                return false;
            }
            if (arg.size() > 2) {
                if (!pDef->bArgument) {
                    *pError = "option '" + arg.substr(0, 2) + "' takes no argument";
                    return false;
                }
                value = arg.substr(2);
                bInline = true;
            }
        } else {
            *pError = "unexpected argument '" + arg + "' (see --help)";
            return false;
        }
        // A value not given inline is the next argument, consumed by advancing i, so "-o -" stores
        // "-" as the file name instead of reading it as an option.
        if (pDef->bArgument && !bInline) {
            if (i + 1 >= args.size()) {
                *pError = "option '--" + std::string(pDef->pszLong) + "' needs an argument";
                return false;
            }
            value = args[++i];
        }
        if (!Apply(*pDef, value, &o, pError))
            return false;
    }
    // Help and version skip the cross-option checks, so they work even beside otherwise
    // contradictory options.
    if (!o.bHelp && !o.bVersion && !Check(&o, pError))
        return false;
    *pOptions = o;
    return true;
}

bool HasPageNumber(const std::string& pattern)
{
    // Uses the same escape rules as PageFileName: "%%" is a literal percent, so "100%%d" holds no
    // page number while "p%d" does.
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '%') {
            if (pattern[i + 1] == 'd')
                return true;
            // Skips the character after '%', so the second '%' of "%%" cannot start a new
            // sequence.
            ++i;
        }
    }
    return false;
}

// Copies the pattern, replacing each %d with the decimal page number and each %% with %:
// "scan%d.png" with page 12 gives "scan12.png". Every %d gets the same number.
bool PageFileName(const std::string& pattern, unsigned page, std::string* pName)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        // A trailing lone '%' is malformed, as is '%' before any character other than 'd' or '%';
        // *pName is untouched on failure.
        if (i + 1 >= pattern.size())
            return false;
        const char c = pattern[++i];
        if (c == 'd')
            out += std::to_string(page);
        else if (c == '%')
            out += '%';
        else
            return false;
    }
    *pName = out;
    return true;
}

// Names as the help text spells them; the "?" after the switch covers a value outside the four
// enumerators.
const char* ModeName(Mode mode)
{
    switch (mode) {
    case Mode::kLineart:
        return "Lineart";
    case Mode::kHalftone:
        return "Halftone";
    case Mode::kGray:
        return "Gray";
    case Mode::kColor:
        return "Color";
    }
    return "?";
}

// Lower-case names, the same spellings that --format accepts.
const char* FormatName(Format format)
{
    switch (format) {
    case Format::kPng:
        return "png";
    case Format::kPnm:
        return "pnm";
    case Format::kTiff:
        return "tiff";
    case Format::kPdf:
        return "pdf";
    }
    return "?";
}

std::string HelpText()
{
    // The defaults stated here, such as 300 dpi, Color mode and halftone pattern 1, are the
    // initial values in Options.
    return "Usage: l350-scan [OPTION]...\n"
           "Scan with the L350 flatbed scanner to an image file.\n"
           "\n"
           "  -d, --device=DEV          the scanner to use, as --list-devices shows it\n"
           "                            (its device string or serial number)\n"
           "  -m, --mode=MODE           Lineart, Halftone, Gray or Color (default Color)\n"
           "  -r, --resolution=DPI      1 to 1200 dots per inch (default 300)\n"
           "  -l, --left=MM             left edge of the area, mm from the glass's corner\n"
           "  -t, --top=MM              top edge of the area, mm (default 0)\n"
           "  -x, --width=MM            width of the area, mm (default: to the edge)\n"
           "  -y, --height=MM           height of the area, mm (default: to the edge);\n"
           "                            an area reaching past the glass is cut at its edge\n"
           "      --halftone-pattern=N  halftone by pattern 0-5, or 'diffusion' for error\n"
           "                            diffusion (default 1)\n"
           "  -f, --format=FMT          png, pnm, tiff or pdf (default: from the output\n"
           "                            name's extension, else png)\n"
           "  -o, --output=FILE         where the image goes (default: standard output);\n"
           "                            written under a temporary name and renamed when\n"
           "                            complete, so a failed scan leaves nothing behind\n"
           "  -b, --batch=N             scan N pages: one file of N pages (tiff, pdf, pnm),\n"
           "                            or one file per page when FILE holds %d\n"
           "      --batch-prompt        wait for Enter before every page after the first\n"
           "  -p, --progress            show a progress bar (the default on a terminal)\n"
           "      --calibrate           run the scanner's calibration (it runs by itself\n"
           "                            when the scanner has none); without --output, only\n"
           "                            calibrate\n"
           "  -L, --list-devices        list the scanners and exit\n"
           "  -h, --help                show this help and exit\n"
           "  -V, --version             show the version and exit\n"
           "\n"
           "Lineart and Halftone images are 1 bit a pixel (PNG 1-bit gray, PBM, bilevel\n"
           "TIFF). The library reaches the scanner through the service l350d.\n"
           "\n"
           "Exit status: 0 success, 1 scanner or driver failure, 2 wrong options,\n"
           "3 no scanner, 4 output file failure, 130 interrupted.\n"
           "\n"
           "Example: l350-scan --mode Gray --resolution 150 -x 100 -y 50 -o part.png\n";
}

} // namespace l350scan
