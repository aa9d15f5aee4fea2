/*
 * Writes scanned pages as PNG, PNM, TIFF or PDF behind one interface. PageWriter enforces the
 * order BeginPage, WriteLines until the page's line count is reached, EndPage, repeated per page,
 * then Finish; it counts pages and lines before handing each step to a format's Do* hook. The
 * first failure is kept through Fail and every later call returns false at once, so a caller reads
 * Error() after any false. PNM, PNG and PDF write to the caller's stream; TIFF writes through its
 * own duplicate of the stream's descriptor, and PDF holds each page in a cairo image until the
 * page ends.
 */
#include "image_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <csetjmp>
#include <cstring>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace l350scan
{

unsigned LineBytes(const PageInfo& page)
{
    switch (page.kind) {
    case PixelKind::kBilevel:
        // Rounds up to whole bytes: 2550 pixels give 319 bytes, 2544 give 318.
        return (page.pixels + 7) / 8;
    case PixelKind::kGray:
        return page.pixels;
    case PixelKind::kRgb:
        return page.pixels * 3;
    }
    // Reached only for a kind value outside the enum.
    return 0;
}

namespace
{

// Pixels per metre of a resolution in dots per inch.
png_uint_32 PixelsPerMetre(unsigned dpi)
{
    // Rounds to the nearest whole number: 300 dpi gives 300 / 0.0254 = 11811.02, so 11811.
    return png_uint_32(dpi / 0.0254 + 0.5);
}

// Base of the writers that take one page after another: checks the order of
// the calls and counts the lines.
class PageWriter : public ImageWriter
{
public:
    // Refuses a page with any zero size or resolution. m_dwPages counts this page before
    // DoBeginPage runs, so a hook sees 1 on the first page.
    bool BeginPage(const PageInfo& page) override
    {
        // A writer that has failed stays failed; the hooks are never called again.
        if (!m_error.empty())
            return false;
        if (m_bInPage)
            return Fail("a page was begun inside a page");
        if (page.pixels == 0 || page.lines == 0 || page.xres == 0 || page.yres == 0)
            return Fail("an empty page");
        m_page = page;
        m_dwLinesWritten = 0;
        m_bInPage = true;
        ++m_dwPages;
        return DoBeginPage();
    }

    bool WriteLines(const uint8_t* pData, unsigned lines) override
    {
        if (!m_error.empty())
            return false;
        // Compares with the remaining count rather than adding to the written count, which cannot
        // exceed m_page.lines, so the check cannot overflow.
        if (!m_bInPage || lines > m_page.lines - m_dwLinesWritten)
            return Fail("more lines than the page holds");
        if (!DoWriteLines(pData, lines))
            return false;
        // Counted only after the hook succeeds, so during DoWriteLines m_dwLinesWritten is the
        // first row of this batch.
        m_dwLinesWritten += lines;
        return true;
    }

    bool EndPage() override
    {
        if (!m_error.empty())
            return false;
        // A page is closed only once all its lines have arrived.
        if (!m_bInPage || m_dwLinesWritten != m_page.lines)
            return Fail("a page ended before its last line");
        m_bInPage = false;
        return DoEndPage();
    }

    bool Finish() override
    {
        if (!m_error.empty())
            return false;
        // Finish needs at least one completed page and no open one.
        if (m_bInPage || m_dwPages == 0)
            return Fail("the file holds no complete page");
        return DoFinish();
    }

protected:
    virtual bool DoBeginPage() = 0;
    virtual bool DoWriteLines(const uint8_t* pData, unsigned lines) = 0;
    virtual bool DoEndPage() = 0;
    virtual bool DoFinish() = 0;

    PageInfo m_page;
    unsigned m_dwLinesWritten = 0;
    unsigned m_dwPages = 0;
    bool m_bInPage = false;
};

// Flushes and also checks the error flag, so a write that failed earlier in the buffered stream is
// still reported.
bool FlushStream(FILE* fp)
{
    return std::fflush(fp) == 0 && !std::ferror(fp);
}

// ---- PNM: P4 (bilevel, 1 black as the driver delivers), P5, P6 ----------

class PnmWriter final : public PageWriter
{
public:
    explicit PnmWriter(FILE* fp) : m_fp(fp) {}

private:
    bool DoBeginPage() override
    {
        // P4 keeps 1 as black like the driver, so the bytes go out unchanged; P4 has no
        // maximum-value line, P5 and P6 give 255.
        const char* magic = m_page.kind == PixelKind::kBilevel ? "P4"
                            : m_page.kind == PixelKind::kGray  ? "P5"
                                                               : "P6";
        const int n =
            m_page.kind == PixelKind::kBilevel
                ? std::fprintf(m_fp, "%s\n%u %u\n", magic, m_page.pixels, m_page.lines)
                : std::fprintf(m_fp, "%s\n%u %u\n255\n", magic, m_page.pixels, m_page.lines);
        // fprintf returns a negative count when it fails.
        return n > 0 ? true : Fail(std::string("cannot write: ") + std::strerror(errno));
    }

    bool DoWriteLines(const uint8_t* pData, unsigned lines) override
    {
        // Widened to size_t before multiplying by the line count.
        const size_t bytes = size_t(LineBytes(m_page)) * lines;
        if (std::fwrite(pData, 1, bytes, m_fp) != bytes)
            return Fail(std::string("cannot write: ") + std::strerror(errno));
        return true;
    }

    bool DoEndPage() override { return true; }

    bool DoFinish() override
    {
        return FlushStream(m_fp) ? true
                                 : Fail(std::string("cannot write: ") + std::strerror(errno));
    }

    FILE* m_fp;
};

// ---- PNG through libpng, the resolution in pHYs ---------------------------

void PngError(png_structp png, png_const_charp message)
{
    // libpng hands back the string given to png_create_write_struct; the message is kept there and
    // control jumps to the setjmp of whichever Do* method is running.
    auto* pText = static_cast<std::string*>(png_get_error_ptr(png));
    *pText = message;
    png_longjmp(png, 1);
}

// Warnings are dropped; they do not stop the file.
void PngWarning(png_structp, png_const_charp) {}

class PngWriter final : public PageWriter
{
public:
    explicit PngWriter(FILE* fp) : m_fp(fp) {}

    ~PngWriter() override
    {
        if (m_png != nullptr)
            png_destroy_write_struct(&m_png, &m_info);
    }

private:
    bool DoBeginPage() override
    {
        // The page counter already includes this page, so a second page sees 2 and is refused.
        if (m_dwPages > 1)
            return Fail("a PNG file holds one page");
        m_row.assign(LineBytes(m_page), 0);
        // Any libpng error from here on goes to PngError with m_pngError as the target.
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &m_pngError, PngError, PngWarning);
        if (m_png == nullptr)
            return Fail("cannot start a PNG file: out of memory");
        m_info = png_create_info_struct(m_png);
        if (m_info == nullptr)
            return Fail("cannot start a PNG file: out of memory");
        // Every method that calls libpng sets its own jump point first: a longjmp must land in a
        // frame that is still active, and a failure arriving here becomes a false from this
        // method.
        if (setjmp(png_jmpbuf(m_png)))
            return Fail("cannot write the PNG file: " + m_pngError);
        png_init_io(m_png, m_fp);
        // A bilevel page is 1-bit gray, gray is 8-bit gray, and colour is 8 bits per RGB sample.
        const int bitDepth = m_page.kind == PixelKind::kBilevel ? 1 : 8;
        const int colourType =
            m_page.kind == PixelKind::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(m_png, m_info, m_page.pixels, m_page.lines, bitDepth, colourType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // pHYs holds pixels per metre, so the dpi is converted.
        png_set_pHYs(m_png, m_info, PixelsPerMetre(m_page.xres), PixelsPerMetre(m_page.yres),
                     PNG_RESOLUTION_METER);
        png_write_info(m_png, m_info);
        return true;
    }

    bool DoWriteLines(const uint8_t* pData, unsigned lines) override
    {
        // The jump point is set here rather than in WriteRows so that it is active for every row
        // written.
        if (setjmp(png_jmpbuf(m_png)))
            return Fail("cannot write the PNG file: " + m_pngError);
        WriteRows(pData, lines);
        return true;
    }

    // The rows, under the jump buffer set by the caller (libpng's errors
    // return there).
    void WriteRows(const uint8_t* pData, unsigned lines)
    {
        const size_t dwLine = m_row.size();
        for (unsigned i = 0; i < lines; ++i) {
            // Rows follow each other at LineBytes apart in the caller's buffer.
            const uint8_t* pLine = pData + i * dwLine;
            if (m_page.kind == PixelKind::kBilevel) {
                // PNG's 1-bit gray has 0 black: the driver's bits inverted.
                for (size_t b = 0; b < dwLine; ++b)
                    m_row[b] = uint8_t(~pLine[b]);
            } else {
                std::memcpy(m_row.data(), pLine, dwLine);
            }
            // libpng takes one row at a time from the reused buffer.
            png_write_row(m_png, m_row.data());
        }
    }

    bool DoEndPage() override
    {
        if (setjmp(png_jmpbuf(m_png)))
            return Fail("cannot write the PNG file: " + m_pngError);
        // Writes the end of the PNG stream; the file holds only this page.
        png_write_end(m_png, m_info);
        return true;
    }

    bool DoFinish() override
    {
        return FlushStream(m_fp) ? true
                                 : Fail(std::string("cannot write: ") + std::strerror(errno));
    }

    FILE* m_fp;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    std::string m_pngError;
    std::vector<uint8_t> m_row;
};

// ---- TIFF through libtiff: resolution tags, one directory a page ---------

class TiffWriter final : public PageWriter
{
public:
    explicit TiffWriter(FILE* fp) : m_fp(fp) {}

    ~TiffWriter() override
    {
        if (m_tiff != nullptr)
            TIFFClose(m_tiff);
    }

private:
    // Called on the first page. The stream is flushed so no buffered bytes are left behind the
    // descriptor, and lseek fails on a pipe or terminal, which rejects a stream that cannot seek.
    bool Open()
    {
        if (std::fflush(m_fp) != 0 || ::lseek(fileno(m_fp), 0, SEEK_CUR) < 0)
            return Fail("a TIFF file must go to a file (use --output)");
        // libtiff closes the descriptor it is given: give it its own.
        const int fd = ::dup(fileno(m_fp));
        if (fd < 0)
            return Fail(std::string("cannot start the TIFF file: ") + std::strerror(errno));
        // On success the duplicate belongs to the TIFF handle and TIFFClose releases it; on
        // failure it is closed here.
        m_tiff = TIFFFdOpen(fd, "output", "w");
        if (m_tiff == nullptr) {
            ::close(fd);
            return Fail("cannot start the TIFF file");
        }
        return true;
    }

    bool DoBeginPage() override
    {
        if (m_tiff == nullptr && !Open())
            return false;
        TIFF* t = m_tiff;
        const bool bBilevel = m_page.kind == PixelKind::kBilevel;
        // Bilevel uses MINISWHITE, which matches the driver's 1-as-black bits, and CCITT Group 4
        // compression; gray and RGB use LZW. The page number tags carry the index and the count
        // from PageInfo.
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(m_page.pixels)) &&
                  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(m_page.lines)) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bBilevel ? 1 : 8)) &&
                  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL,
                               uint16_t(m_page.kind == PixelKind::kRgb ? 3 : 1)) &&
                  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                               bBilevel                          ? PHOTOMETRIC_MINISWHITE
                               : m_page.kind == PixelKind::kGray ? PHOTOMETRIC_MINISBLACK
                                                                 : PHOTOMETRIC_RGB) &&
                  TIFFSetField(t, TIFFTAG_COMPRESSION,
                               bBilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW) &&
                  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
                  TIFFSetField(t, TIFFTAG_XRESOLUTION, float(m_page.xres)) &&
                  TIFFSetField(t, TIFFTAG_YRESOLUTION, float(m_page.yres)) &&
                  TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                  TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(m_page.pageIndex),
                               uint16_t(m_page.pageCount)) &&
                  TIFFSetField(t, TIFFTAG_SOFTWARE, "l350-scan");
        // The horizontal predictor is applied to the 8-bit gray and RGB pages.
        if (ok && !bBilevel)
            ok = TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // Set last because the default strip size depends on the width and sample layout set
        // above.
        if (ok)
            ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
        return ok ? true : Fail("cannot describe the TIFF page");
    }

    bool DoWriteLines(const uint8_t* pData, unsigned lines) override
    {
        const size_t dwLine = LineBytes(m_page);
        m_row.resize(dwLine);
        for (unsigned i = 0; i < lines; ++i) {
            // libtiff may encode in place: hand it a copy.
            std::memcpy(m_row.data(), pData + i * dwLine, dwLine);
            // The row index continues from lines of earlier calls, since the base class has not
            // yet added this batch.
            if (TIFFWriteScanline(m_tiff, m_row.data(), m_dwLinesWritten + i, 0) != 1)
                return Fail("cannot write the TIFF file");
        }
        return true;
    }

    bool DoEndPage() override
    {
        // Writes this page's directory; the next BeginPage fills a fresh one, which gives one
        // directory per page.
        return TIFFWriteDirectory(m_tiff) ? true : Fail("cannot write the TIFF file");
    }

    bool DoFinish() override
    {
        // The duplicated descriptor: flushed through libtiff, then synced to disk before closing.
        const int fd = TIFFFileno(m_tiff);
        const bool ok = TIFFFlush(m_tiff) == 1 && ::fsync(fd) == 0;
        // Closed whether or not the flush worked, and cleared so the destructor does not close it
        // again.
        TIFFClose(m_tiff);
        m_tiff = nullptr;
        return ok ? true : Fail("cannot write the TIFF file");
    }

    FILE* m_fp;
    TIFF* m_tiff = nullptr;
    std::vector<uint8_t> m_row;
};

// ---- PDF through cairo: one page a scanned page, at its true size ---------

cairo_status_t WriteToStream(void* closure, const unsigned char* data, unsigned int length)
{
    FILE* fp = static_cast<FILE*>(closure);
    return std::fwrite(data, 1, length, fp) == length ? CAIRO_STATUS_SUCCESS
                                                      : CAIRO_STATUS_WRITE_ERROR;
}

class PdfWriter final : public PageWriter
{
public:
    explicit PdfWriter(FILE* fp) : m_fp(fp) {}

    ~PdfWriter() override
    {
        if (m_image != nullptr)
            cairo_surface_destroy(m_image);
        if (m_pdf != nullptr)
            cairo_surface_destroy(m_pdf);
    }

private:
    // A page's size in points at its resolution: 2550 pixels at 300 dpi give 2550 × 72 / 300 = 612
    // points.
    double WidthPoints() const { return m_page.pixels * 72.0 / m_page.xres; }
    double HeightPoints() const { return m_page.lines * 72.0 / m_page.yres; }

    bool DoBeginPage() override
    {
        // The PDF surface is made on the first page with that page's size; later pages set their
        // own size before they are drawn.
        if (m_pdf == nullptr) {
            m_pdf = cairo_pdf_surface_create_for_stream(WriteToStream, m_fp, WidthPoints(),
                                                        HeightPoints());
            if (cairo_surface_status(m_pdf) != CAIRO_STATUS_SUCCESS)
                return Fail("cannot start the PDF file");
            cairo_pdf_surface_set_metadata(m_pdf, CAIRO_PDF_METADATA_CREATOR, "l350-scan");
        } else {
            cairo_pdf_surface_set_size(m_pdf, WidthPoints(), HeightPoints());
        }
        // The page as an image; cairo stores a gray or two-tone image as such.
        m_image =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(m_page.pixels), int(m_page.lines));
        // The image surface holds one page and is destroyed in DoEndPage after painting.
        if (cairo_surface_status(m_image) != CAIRO_STATUS_SUCCESS)
            return Fail("cannot hold the PDF page: out of memory");
        return true;
    }

    bool DoWriteLines(const uint8_t* pData, unsigned lines) override
    {
        // cairo requires a flush before its pixel data is touched directly and mark_dirty after.
        cairo_surface_flush(m_image);
        unsigned char* pBase = cairo_image_surface_get_data(m_image);
        const int stride = cairo_image_surface_get_stride(m_image);
        const size_t dwLine = LineBytes(m_page);
        for (unsigned i = 0; i < lines; ++i) {
            const uint8_t* s = pData + i * dwLine;
            // Each row starts at its line times the surface's stride, which may be wider than 4
            // bytes per pixel.
            auto* d = reinterpret_cast<uint32_t*>(pBase + size_t(m_dwLinesWritten + i) * stride);
            for (unsigned x = 0; x < m_page.pixels; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                switch (m_page.kind) {
                case PixelKind::kBilevel:
                    // Bit x of the row sits in byte x / 8, high bit first; a set bit is black (0),
                    // a clear one white (255).
                    r = g = b = (s[x / 8] & (0x80u >> (x % 8))) != 0 ? 0 : 255;
                    break;
                case PixelKind::kGray:
                    r = g = b = s[x];
                    break;
                case PixelKind::kRgb:
                    r = s[3 * x];
                    g = s[3 * x + 1];
                    b = s[3 * x + 2];
                    break;
                }
                // RGB24 packs one pixel per 32-bit word as red, green, blue from bit 16 down; the
                // top byte is set to 0xFF.
                d[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
            }
        }
        cairo_surface_mark_dirty(m_image);
        return true;
    }

    bool DoEndPage() override
    {
        cairo_t* cr = cairo_create(m_pdf);
        // Scales pixels to points, so the image fills the page at the size computed by WidthPoints
        // and HeightPoints.
        cairo_scale(cr, 72.0 / m_page.xres, 72.0 / m_page.yres);
        cairo_set_source_surface(cr, m_image, 0, 0);
        // Nearest sampling keeps scanned pixels sharp if the page is rendered at another scale.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_show_page(cr);
        const cairo_status_t status = cairo_status(cr);
        cairo_destroy(cr);
        // The page image is released once it has been painted and shown; a new one is made for the
        // next page.
        cairo_surface_destroy(m_image);
        m_image = nullptr;
        // Reports the drawing context's error if it has one, otherwise the PDF surface's.
        if (status != CAIRO_STATUS_SUCCESS || cairo_surface_status(m_pdf) != CAIRO_STATUS_SUCCESS)
            return Fail(std::string("cannot write the PDF page: ") +
                        cairo_status_to_string(
                            status != CAIRO_STATUS_SUCCESS ? status : cairo_surface_status(m_pdf)));
        return true;
    }

    bool DoFinish() override
    {
        // Finishing writes the rest of the document through WriteToStream; a failed write there
        // shows in the surface status.
        cairo_surface_finish(m_pdf);
        const cairo_status_t status = cairo_surface_status(m_pdf);
        if (status != CAIRO_STATUS_SUCCESS)
            return Fail(std::string("cannot write the PDF file: ") +
                        cairo_status_to_string(status));
        return FlushStream(m_fp) ? true
                                 : Fail(std::string("cannot write: ") + std::strerror(errno));
    }

    FILE* m_fp;
    cairo_surface_t* m_pdf = nullptr;
    cairo_surface_t* m_image = nullptr;
};

} // namespace

std::unique_ptr<ImageWriter> MakeWriter(Format format, FILE* fp)
{
    switch (format) {
    case Format::kPng:
        return std::make_unique<PngWriter>(fp);
    case Format::kPnm:
        return std::make_unique<PnmWriter>(fp);
    case Format::kTiff:
        return std::make_unique<TiffWriter>(fp);
    case Format::kPdf:
        return std::make_unique<PdfWriter>(fp);
    }
    // Reached only for a format value outside the enum; the caller then gets no writer.
    return nullptr;
}

} // namespace l350scan
