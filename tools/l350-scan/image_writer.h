// Image files of scanned pages: PNG (libpng), PNM, TIFF (libtiff) and PDF
// (cairo). A writer is fed a page at a time, line by line, and writes to an
// open stream; several pages go into one TIFF, PDF or PNM file.
#pragma once

#include "options.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace l350scan
{

enum class PixelKind {
    kBilevel, // 1 bit a pixel, 8 pixels a byte, first pixel in the high bit, 1 black
    kGray,    // 8 bits a pixel, 0 black
    kRgb,     // 3 bytes a pixel: red, green, blue
};

struct PageInfo {
    unsigned pixels = 0; // per line
    unsigned lines = 0;
    unsigned xres = 300; // dots per inch
    unsigned yres = 300;
    PixelKind kind = PixelKind::kRgb;
    unsigned pageIndex = 0; // from 0, within the file
    unsigned pageCount = 1; // pages the file is to hold
};

// Bytes of one line of a page (a bilevel line ends on a whole byte).
unsigned LineBytes(const PageInfo& page);

class ImageWriter
{
public:
    virtual ~ImageWriter() = default;
    ImageWriter() = default;
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Every operation returns false with a reason in Error() once the file
    // cannot be written; the file is then to be thrown away.
    virtual bool BeginPage(const PageInfo& page) = 0;
    // Lines of the current page, LineBytes() each, in order.
    virtual bool WriteLines(const uint8_t* pData, unsigned lines) = 0;
    virtual bool EndPage() = 0;
    // After the last page: completes the file and flushes the stream.
    virtual bool Finish() = 0;

    const std::string& Error() const { return m_error; }

protected:
    bool Fail(const std::string& error)
    {
        if (m_error.empty())
            m_error = error;
        return false;
    }

    std::string m_error;
};

// A writer of the format onto the stream (which stays the caller's). TIFF
// needs a stream that can seek (a file).
std::unique_ptr<ImageWriter> MakeWriter(Format format, FILE* fp);

} // namespace l350scan
