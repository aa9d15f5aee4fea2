// Reading back the image files l350-scan writes, with the libraries that
// read them in practice (libpng, libtiff) and, for PDF, the file's own
// image objects (inflated with zlib), so a test checks what a reader sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace l350test
{

struct Page {
    unsigned width = 0;
    unsigned height = 0;
    double xres = 0; // dots per inch as the file states it
    double yres = 0;
    unsigned bits = 8;     // 1 or 8
    unsigned channels = 1; // 1 or 3
    // Rows of (width × bits × channels + 7) / 8 bytes; 1-bit rows as the
    // driver delivers them: first pixel in the high bit, 1 black.
    std::vector<uint8_t> data;
};

// Every page of the file; FALSE with a reason in *pError.
bool ReadPng(const std::string& path, std::vector<Page>* pPages, std::string* pError);
bool ReadPnm(const std::string& path, std::vector<Page>* pPages, std::string* pError);
bool ReadTiff(const std::string& path, std::vector<Page>* pPages, std::string* pError);
bool ReadPdf(const std::string& path, std::vector<Page>* pPages, std::string* pError);
// By the name's extension (.png, .pnm/.pbm/.pgm/.ppm, .tif/.tiff, .pdf).
bool ReadImageFile(const std::string& path, std::vector<Page>* pPages, std::string* pError);

// Bytes of one row of the page.
size_t RowBytes(const Page& page);

// 8 bits a sample (a 1-bit page becomes 0 for black, 255 for white).
std::vector<uint8_t> EightBit(const Page& page);

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace l350test
