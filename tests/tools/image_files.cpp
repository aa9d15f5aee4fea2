/*
 * Decodes the image files a scan produces into Page records: PNG through libpng, TIFF through
 * libtiff, binary PNM by hand, and PDF by locating image objects in the raw file text and
 * inflating them with zlib. Every reader fills the same layout, packed rows of RowBytes bytes with
 * 1-bit samples first pixel in the high bit and 1 for black, so the PNG and PDF readers invert
 * bilevel data. ReadImageFile picks a reader by extension, falling back to PNM. EightBit and Psnr
 * then turn pages into comparable 8-bit samples and score one against another.
 */
#include "image_files.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <png.h>
#include <sstream>
#include <tiffio.h>
#include <zlib.h>

namespace l350test
{

size_t RowBytes(const Page& page)
{
    // Rounds each row's bits up to whole bytes: 900 pixels at 1 bit and 1 channel give (900 + 7) /
    // 8 = 113 bytes, 900 RGB pixels at 8 bits give 2700.
    return (size_t(page.width) * page.bits * page.channels + 7) / 8;
}

std::vector<uint8_t> EightBit(const Page& page)
{
    // 8-bit pages come back unchanged, so an RGB page keeps three samples per pixel; only 1-bit
    // pages are expanded, one sample per pixel.
    if (page.bits == 8)
        return page.data;
    std::vector<uint8_t> out(size_t(page.width) * page.height);
    const size_t row = RowBytes(page);
    for (unsigned y = 0; y < page.height; ++y)
        for (unsigned x = 0; x < page.width; ++x)
            out[size_t(y) * page.width + x] =
                (page.data[y * row + x / 8] & (0x80 >> (x % 8))) != 0 ? 0 : 255;
    return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Different sizes or empty input score 0, so any threshold a test sets fails.
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    // Identical inputs have no error and are capped at 99 dB instead of dividing by zero; an MSE
    // of 1 gives 10 · log10(65025) ≈ 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

namespace
{

bool Slurp(const std::string& path, std::string* pText, std::string* pError)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *pError = path + ": cannot open";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *pText = s.str();
    return true;
}

bool EndsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The size check comes first so s.size() - n cannot wrap below zero.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct PngReadState {
    std::string error;
};

void PngError(png_structp png, png_const_charp message)
{
    // libpng error callback: stores the message in the state given at creation, then jumps back to
    // the setjmp in ReadPng and never returns.
    static_cast<PngReadState*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

// Reads into a page allocated before the jump buffer is set.
bool PngRows(png_structp png, png_infop info, FILE* fp, Page* pPage)
{
    png_init_io(png, fp);
    png_read_info(png, info);
    pPage->width = png_get_image_width(png, info);
    pPage->height = png_get_image_height(png, info);
    pPage->bits = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    // Any type but RGB counts as one channel here; the check below then returns false for palette,
    // alpha or 16-bit files without a libpng message.
    pPage->channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    if ((type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_GRAY) ||
        (pPage->bits != 1 && pPage->bits != 8))
        return false;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // pHYs counts pixels per metre; 0.0254 m per inch turns 11811 into 299.9994 dpi.
        pPage->xres = xppm * 0.0254;
        pPage->yres = yppm * 0.0254;
    }
    const size_t row = RowBytes(*pPage);
    pPage->data.resize(row * pPage->height);
    for (unsigned y = 0; y < pPage->height; ++y)
        png_read_row(png, pPage->data.data() + y * row, nullptr);
    png_read_end(png, nullptr);
    if (pPage->bits == 1) // PNG: 0 black; the driver's layout: 1 black
        for (uint8_t& b : pPage->data)
            b = uint8_t(~b);
    return true;
}

} // namespace

bool ReadPng(const std::string& path, std::vector<Page>* pPages, std::string* pError)
{
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        *pError = path + ": cannot open";
        return false;
    }
    PngReadState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, nullptr);
    png_infop info = png_create_info_struct(png);
    Page page;
    // volatile keeps the flag's value defined when a libpng error longjmps back after setjmp.
    volatile bool ok = false;
    // setjmp returns 0 first; a libpng error jumps back here with nonzero, skipping the rest of
    // PngRows, and the cleanup below runs on both paths.
    if (setjmp(png_jmpbuf(png)) == 0)
        ok = PngRows(png, info, fp, &page);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    if (!ok) {
        *pError = path + ": not a PNG of the expected kind " + state.error;
        return false;
    }
    // A PNG holds one page, replacing whatever pPages held.
    pPages->assign(1, page);
    return true;
}

bool ReadPnm(const std::string& path, std::vector<Page>* pPages, std::string* pError)
{
    std::string text;
    if (!Slurp(path, &text, pError))
        return false;
    pPages->clear();
    size_t pos = 0;
    // Skips white space, then reads decimal digits; false when no digit follows.
    auto number = [&](unsigned* pValue) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        const size_t start = pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (start == pos)
            return false;
        *pValue = unsigned(std::strtoul(text.substr(start, pos - start).c_str(), nullptr, 10));
        return true;
    };
    // Images in the file follow one another, each read as a further page starting with 'P'.
    while (pos < text.size()) {
        if (text.compare(pos, 1, "P") != 0 || pos + 2 > text.size()) {
            *pError = path + ": not a PNM image at byte " + std::to_string(pos);
            return false;
        }
        const char kind = text[pos + 1];
        pos += 2;
        Page page;
        unsigned maxval = 1;
        // P4 has no maxval field, so maxval stays 1 for it.
        if (!number(&page.width) || !number(&page.height) || (kind != '4' && !number(&maxval))) {
            *pError = path + ": bad PNM header";
            return false;
        }
        if (kind == '4') {
            page.bits = 1;
        } else if ((kind == '5' || kind == '6') && maxval == 255) {
            page.channels = kind == '6' ? 3 : 1;
        } else {
            *pError = path + ": unexpected PNM kind";
            return false;
        }
        ++pos; // the single white-space character before the samples
        const size_t bytes = RowBytes(page) * page.height;
        if (pos + bytes > text.size()) {
            *pError = path + ": PNM samples cut short";
            return false;
        }
        // P4 already stores 1 as black, high bit first, so the bytes are copied unchanged.
        page.data.assign(text.begin() + long(pos), text.begin() + long(pos + bytes));
        pos += bytes;
        pPages->push_back(std::move(page));
    }
    // An empty file yields false without a message in *pError.
    return !pPages->empty();
}

bool ReadTiff(const std::string& path, std::vector<Page>* pPages, std::string* pError)
{
    // Clears libtiff's warning handler for the whole process, not only this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) {
        *pError = path + ": not a TIFF file";
        return false;
    }
    pPages->clear();
    bool ok = true;
    // Each TIFF directory is one page; the loop advances until TIFFReadDirectory finds no more.
    do {
        Page page;
        uint32_t w = 0, h = 0;
        uint16_t bps = 0, spp = 0, photometric = 0, unit = 0;
        float xres = 0, yres = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        // The Defaulted calls supply the standard's defaults for absent tags; width, height and
        // photometric stay 0 when missing.
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        // Resolution is kept only in inches; other units leave xres and yres at 0.
        if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) &&
            TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres) && unit == RESUNIT_INCH) {
            page.xres = xres;
            page.yres = yres;
        }
        page.width = w;
        page.height = h;
        page.bits = bps;
        page.channels = spp;
        // MINISWHITE 1-bit data already means 1 black, so unlike PNG and PDF it is not inverted.
        if (!(bps == 1 && spp == 1 && photometric == PHOTOMETRIC_MINISWHITE) &&
            !(bps == 8 && spp == 1 && photometric == PHOTOMETRIC_MINISBLACK) &&
            !(bps == 8 && spp == 3 && photometric == PHOTOMETRIC_RGB)) {
            *pError = path + ": unexpected TIFF sample layout";
            ok = false;
            break;
        }
        const size_t row = RowBytes(page);
        // Comparing libtiff's scanline size with RowBytes catches layouts whose rows are packed
        // otherwise.
        if (size_t(TIFFScanlineSize(t)) != row) {
            *pError = path + ": TIFF row size differs";
            ok = false;
            break;
        }
        page.data.resize(row * h);
        for (uint32_t y = 0; y < h && ok; ++y)
            ok = TIFFReadScanline(t, page.data.data() + y * row, y, 0) == 1;
        if (!ok) {
            *pError = path + ": TIFF rows unreadable";
            break;
        }
        pPages->push_back(std::move(page));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    // Pages read before a failure stay in pPages even when false is returned.
    return ok;
}

namespace
{

// The integer after `key` inside [from, to), or -1.
long DictNumber(const std::string& text, size_t from, size_t to, const char* key)
{
    const size_t at = text.find(key, from);
    // A match at or past `to` lies in a later dictionary and counts as absent.
    if (at == std::string::npos || at >= to)
        return -1;
    return std::strtol(text.c_str() + at + std::strlen(key), nullptr, 10);
}

bool DictHas(const std::string& text, size_t from, size_t to, const char* key)
{
    const size_t at = text.find(key, from);
    return at != std::string::npos && at < to;
}

} // namespace

bool ReadPdf(const std::string& path, std::vector<Page>* pPages, std::string* pError)
{
    std::string text;
    if (!Slurp(path, &text, pError))
        return false;
    if (text.compare(0, 5, "%PDF-") != 0 || text.find("%%EOF") == std::string::npos) {
        *pError = path + ": not a complete PDF file";
        return false;
    }
    // Page sizes in file order.
    std::vector<std::pair<double, double>> sizes;
    // The search also hits "/Type /Pages"; the 12-character compare skips those.
    for (size_t at = text.find("/Type /Page"); at != std::string::npos;
         at = text.find("/Type /Page", at + 1)) {
        if (text.compare(at, 12, "/Type /Pages") == 0)
            continue;
        const size_t box = text.find("/MediaBox [", at);
        if (box == std::string::npos)
            break;
        double x0, y0, x1, y1;
        if (std::sscanf(text.c_str() + box + 11, "%lf %lf %lf %lf", &x0, &y0, &x1, &y1) != 4)
            break;
        // Page size in points, 1/72 in each.
        sizes.emplace_back(x1 - x0, y1 - y0);
    }
    pPages->clear();
    // Each image object, in file order, is taken as the next page.
    for (size_t at = text.find("/Subtype /Image"); at != std::string::npos;
         at = text.find("/Subtype /Image", at + 1)) {
        // The dictionary runs from the nearest "<<" before the match to the first ">>" after it.
        const size_t start = text.rfind("<<", at);
        const size_t end = text.find(">>", at);
        const size_t stream = text.find("stream", end);
        if (start == std::string::npos || end == std::string::npos || stream == std::string::npos)
            break;
        Page page;
        page.width = unsigned(DictNumber(text, start, end, "/Width "));
        page.height = unsigned(DictNumber(text, start, end, "/Height "));
        page.bits = unsigned(DictNumber(text, start, end, "/BitsPerComponent "));
        page.channels = DictHas(text, start, end, "/DeviceRGB") ? 3 : 1;
        long length = DictNumber(text, start, end, "/Length ");
        const size_t lengthAt = text.find("/Length ", start);
        // An indirect length: "n 0 R", the number in object n.
        const std::string after = text.substr(lengthAt + 8, 24);
        unsigned obj = 0, gen = 0;
        char r = 0;
        // For "/Length 12 0 R" DictNumber gave 12, the object number; the text after "\n12 0 obj"
        // holds the real length.
        if (std::sscanf(after.c_str(), "%u %u %c", &obj, &gen, &r) == 3 && r == 'R') {
            const size_t def = text.find("\n" + std::to_string(obj) + " 0 obj");
            if (def == std::string::npos)
                break;
            length = std::strtol(text.c_str() + text.find("obj", def) + 3, nullptr, 10);
        }
        // Skips the keyword and its CR LF or LF line end to reach the first data byte.
        size_t data = stream + 6;
        if (text[data] == '\r')
            ++data;
        if (text[data] == '\n')
            ++data;
        // Any inconsistency stops the scan; the count check at the end reports it.
        if (length < 0 || data + size_t(length) > text.size())
            break;
        const size_t want = RowBytes(page) * page.height;
        page.data.resize(want);
        uLongf got = uLongf(want);
        // An unfiltered stream must hold exactly the row bytes times height; a compressed one must
        // inflate to exactly that many.
        if (!DictHas(text, start, end, "/FlateDecode")) {
            if (size_t(length) != want)
                break;
            std::memcpy(page.data.data(), text.data() + data, want);
        } else if (uncompress(page.data.data(), &got,
                              reinterpret_cast<const Bytef*>(text.data() + data),
                              uLong(length)) != Z_OK ||
                   got != want) {
            break;
        }
        if (page.bits == 1) // DeviceGray: 1 white; the driver's layout: 1 black
            for (uint8_t& b : page.data)
                b = uint8_t(~b);
        const size_t index = pPages->size();
        if (index < sizes.size()) {
            // Pixels over points times 72: 900 pixels across a 216 pt page give 300 dpi.
            page.xres = page.width * 72.0 / sizes[index].first;
            page.yres = page.height * 72.0 / sizes[index].second;
        }
        pPages->push_back(std::move(page));
    }
    // Fewer images than pages, or none, fails with both counts in the message.
    if (pPages->empty() || pPages->size() != sizes.size()) {
        *pError = path + ": " + std::to_string(pPages->size()) + " images readable for " +
                  std::to_string(sizes.size()) + " pages";
        return false;
    }
    return true;
}

bool ReadImageFile(const std::string& path, std::vector<Page>* pPages, std::string* pError)
{
    // The match is case-sensitive; any other name, .pnm included, goes to ReadPnm.
    if (EndsWith(path, ".png"))
        return ReadPng(path, pPages, pError);
    if (EndsWith(path, ".tif") || EndsWith(path, ".tiff"))
        return ReadTiff(path, pPages, pError);
    if (EndsWith(path, ".pdf"))
        return ReadPdf(path, pPages, pError);
    return ReadPnm(path, pPages, pError);
}

} // namespace l350test
