// The image read path: reads of any size, the end of the image, padding and
// reads without an open page.
#include "scan_fixture.h"

#include <cstring>

namespace
{

using scanpathtest::OpenCalibrated;
using scanpathtest::ReadOp;
using scanpathtest::ReadPage;
using scanpathtest::Request;
using scanpathtest::Rig;

class ScanReadTest : public scanpathtest::ScanPathTest
{
protected:
    // Starts a job and a page for the request.
    static bool StartPage(Rig& rig, SCANPARAMETER request)
    {
        if (!rig.driver.StartScanJob() || !rig.driver.SetScanParameter(&request) ||
            !rig.driver.StartScan()) {
            ADD_FAILURE() << rig.driver.GetErrorDescription();
            return false;
        }
        return true;
    }

    l350test::TempDir m_dir;
};

struct PAGE {
    const char* pszName;
    SCANPARAMETER request;
};

// Pages of a few lines on the test chart: copied as scanned, resampled,
// and turned into one bit per pixel.
const PAGE kPages[] = {
    {"gray300", Request(2, 300, 300, 450, 600, 101, 9)},
    {"colour300", Request(4, 300, 300, 450, 600, 53, 7)},
    {"gray200", Request(2, 200, 200, 450, 600, 67, 6)},
    {"colour400", Request(4, 400, 400, 450, 600, 41, 7)},
    {"lineart300", Request(0, 300, 300, 450, 600, 100, 9)},
    {"halftone150",
     [] {
         SCANPARAMETER p = Request(1, 150, 150, 450, 600, 90, 6);
         p.HTPatternNo = 7; // error diffusion: each line depends on the one before
         return p;
     }()},
};

TEST_F(ScanReadTest, ReadsOfAnySizeGiveTheSameImage)
{
    for (const PAGE& page : kPages) {
        SCOPED_TRACE(page.pszName);
        const DWORD dwLine =
            DWORD(page.request.BitsPerPixel) * page.request.PixelNum / 8; // bytes per line
        const DWORD dwRegion = dwLine * page.request.LineNum;
        struct READS {
            DWORD dwChunk;
            ReadOp op;
        };
        const READS reads[] = {
            {dwRegion, ReadOp::kReadScanEx}, // the reference: one read
            {1, ReadOp::kReadScanEx},          {7, ReadOp::kReadScanEx},
            {dwLine - 1, ReadOp::kReadScanEx}, {dwLine, ReadOp::kReadScan},
            {dwLine + 3, ReadOp::kReadScan},   {3 * dwLine + 5, ReadOp::kReadScanEx},
        };
        std::vector<BYTE> reference;
        int n = 0;
        for (const READS& r : reads) {
            SCOPED_TRACE(testing::Message()
                         << "reads of " << r.dwChunk << " bytes with "
                         << (r.op == ReadOp::kReadScan ? "ReadScan" : "ReadScanEx"));
            Rig rig;
            ASSERT_TRUE(
                OpenCalibrated(rig, std::string(page.pszName) + std::to_string(n++), m_dir));
            ASSERT_TRUE(StartPage(rig, page.request));
            EXPECT_EQ(rig.driver.GetAppScanRegionSize(), dwRegion);
            std::vector<BYTE> image;
            ASSERT_TRUE(ReadPage(rig.driver, dwRegion, r.dwChunk, r.op, &image));
            if (reference.empty())
                reference = image;
            else
                EXPECT_TRUE(image == reference) << "the image depends on the read size";

            // The whole image was taken: a further byte is beyond it.
            BYTE byte = 0x5A;
            IO_STATUS status{};
            status.pBuffer = &byte;
            status.dwRequestedBytes = 1;
            EXPECT_FALSE(rig.driver.ReadScanEx(&status));
            l350test::ExpectErrorRecord(
                rig.driver, 123, 2999, 40,
                "at "
                "OVAPI_Driver::ReadScanEx(),if(pIO_Status->dwRequestedBytes>(m_"
                "dwAppScanRegionSize-m_dwApp_TotalReadSize))");
            EXPECT_EQ(byte, 0x5A);
            EXPECT_TRUE(rig.driver.StopScan());
            EXPECT_FALSE(rig.driver.IsEngineStarted());
            EXPECT_TRUE(rig.driver.EndScanJob());
            rig.ExpectNoViolations();
        }
    }
}

TEST_F(ScanReadTest, OverReadByReadScanPadsNothing)
{
    Rig rig;
    ASSERT_TRUE(OpenCalibrated(rig, "overread", m_dir));
    const SCANPARAMETER request = Request(2, 300, 300, 450, 600, 40, 5);
    ASSERT_TRUE(StartPage(rig, request));
    std::vector<BYTE> buffer(201, 0x5A);
    BYTE byStatus = 0;
    EXPECT_FALSE(rig.driver.ReadScan(&byStatus, buffer.data(), 201));
    EXPECT_EQ(rig.driver.GetShortErrorCode(), 123);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), 201);
    // The page itself is still whole.
    ASSERT_TRUE(rig.driver.ReadScan(&byStatus, buffer.data(), 200));
    EXPECT_TRUE(rig.driver.StopScan());
    rig.ExpectNoViolations();
}

// The engine's data ends after half of the window: what exists is returned,
// then padding in the colour of the gamma tables' entry 8.
struct EARLY_END {
    const char* pszName;
    SCANPARAMETER request;
    BYTE byPad[3]; // entry 8 of the red, green and blue tables
    BYTE byExpected[3];
};

TEST_F(ScanReadTest, EarlyEndOfTheEnginesDataIsPadded)
{
    const EARLY_END cases[] = {
        {"gray", Request(2, 300, 300, 450, 600, 40, 10), {0, 77, 0}, {77, 77, 77}},
        {"colour", Request(4, 300, 300, 450, 600, 21, 10), {1, 2, 3}, {1, 2, 3}},
        // One-bit images pad white (0) when entry 8 is light, black otherwise.
        {"lineartLight", Request(0, 300, 300, 450, 600, 80, 10), {0, 200, 0}, {0, 0, 0}},
        {"lineartDark", Request(0, 300, 300, 450, 600, 80, 10), {0, 100, 0}, {0xFF, 0xFF, 0xFF}},
    };
    int n = 0;
    for (const EARLY_END& c : cases) {
        for (const ReadOp op : {ReadOp::kReadScanEx, ReadOp::kReadScan}) {
            SCOPED_TRACE(testing::Message()
                         << c.pszName << (op == ReadOp::kReadScan ? " ReadScan" : " ReadScanEx"));
            Rig rig;
            ASSERT_TRUE(OpenCalibrated(rig, "early" + std::to_string(n++), m_dir));
            for (BYTE color = 1; color <= 3; ++color) {
                BYTE table[256];
                for (unsigned i = 0; i < 256; ++i)
                    table[i] = static_cast<BYTE>(i);
                table[8] = c.byPad[color - 1];
                ASSERT_TRUE(rig.driver.SetGammaTable(table, color, 256));
            }
            SCANPARAMETER request = c.request;
            ASSERT_TRUE(rig.driver.StartScanJob());
            ASSERT_TRUE(rig.driver.SetScanParameter(&request));
            rig.driver.ShortenScan(request.LineNum / 2);
            ASSERT_TRUE(rig.driver.StartScan()) << rig.driver.GetErrorDescription();
            const DWORD dwLine = rig.driver.GetAppBytesPerLine();
            const DWORD dwRegion = rig.driver.GetAppScanRegionSize();
            // At least the scanned half and at most one line more (the
            // colour registration may hold one line back).
            const DWORD dwImage = dwLine * (request.LineNum / 2);
            std::vector<BYTE> buffer(dwRegion, 0x5A);
            BYTE byStatus = 0;
            const DWORD dwFirst = dwRegion - 2 * dwLine - 1; // ends inside the padding
            if (op == ReadOp::kReadScanEx) {
                IO_STATUS status{};
                status.pBuffer = buffer.data();
                status.dwRequestedBytes = dwFirst;
                ASSERT_TRUE(rig.driver.ReadScanEx(&status)) << rig.driver.GetErrorDescription();
                const DWORD dwReturned = status.dwReturnedBytes;
                EXPECT_LE(dwReturned, dwImage);
                EXPECT_GE(dwReturned + dwLine, dwImage);
                EXPECT_EQ(dwReturned % dwLine, 0u);
                EXPECT_EQ(status.dwReturnedLines, dwReturned / dwLine);
                // Everything after the image is padding, and counted nowhere:
                // the rest of the region can still be asked for whole.
                status.pBuffer = buffer.data() + dwReturned;
                status.dwRequestedBytes = dwRegion - dwReturned;
                ASSERT_TRUE(rig.driver.ReadScanEx(&status)) << rig.driver.GetErrorDescription();
                EXPECT_EQ(status.dwReturnedBytes, dwRegion - dwReturned);
            } else {
                ASSERT_TRUE(rig.driver.ReadScan(&byStatus, buffer.data(), dwFirst));
                // From now on only padding, of any size.
                ASSERT_TRUE(
                    rig.driver.ReadScan(&byStatus, buffer.data() + dwFirst, dwRegion - dwFirst));
                std::vector<BYTE> more(5000, 0x5A);
                ASSERT_TRUE(rig.driver.ReadScan(&byStatus, more.data(), DWORD(more.size())));
                // The padding keeps to the pixel grid of the image.
                for (size_t i = 0; i < more.size(); ++i)
                    ASSERT_EQ(more[i], c.byExpected[(dwRegion + i) % 3]) << i;
            }
            for (DWORD i = dwImage; i < dwRegion; ++i)
                ASSERT_EQ(buffer[i], c.byExpected[i % 3]) << "byte " << i;
            EXPECT_TRUE(rig.driver.StopScan());
            EXPECT_FALSE(rig.driver.IsCancelRaised()) << "the caller took the whole image";
            EXPECT_TRUE(rig.driver.EndScanJob());
            rig.ExpectNoViolations();
        }
    }
}

TEST_F(ScanReadTest, ReadsWithoutAnOpenPageAreRefused)
{
    Rig rig;
    ASSERT_TRUE(OpenCalibrated(rig, "nopage", m_dir));
    BYTE buffer[64] = {};
    BYTE byStatus = 0;
    IO_STATUS status{};
    status.pBuffer = buffer;
    status.dwRequestedBytes = sizeof(buffer);
    const auto expectRefused = [&](const char* pszWhen) {
        SCOPED_TRACE(pszWhen);
        EXPECT_FALSE(rig.driver.ReadScanEx(&status));
        l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9,
                                    "at OVAPI_Driver::ReadScanEx(),if(!m_bStartScan_Started)");
        EXPECT_FALSE(rig.driver.ReadScan(&byStatus, buffer, sizeof(buffer)));
        l350test::ExpectErrorRecord(rig.driver, 151, 2005, 9,
                                    "at OVAPI_Driver::ReadScan(),if(!m_bStartScan_Started)");
    };
    expectRefused("before any page");
    ASSERT_TRUE(StartPage(rig, Request(2, 300, 300, 450, 600, 64, 4)));
    ASSERT_TRUE(rig.driver.ReadScanEx(&status));
    ASSERT_TRUE(rig.driver.StopScan());
    expectRefused("after StopScan");
    ASSERT_TRUE(rig.driver.StartScanJob());
    ASSERT_TRUE(rig.driver.StartScan());
    ASSERT_TRUE(rig.driver.EndScanJob());
    EXPECT_FALSE(rig.driver.IsPageOpen());
    EXPECT_FALSE(rig.driver.IsEngineStarted());
    expectRefused("after EndScanJob with the page open");
    rig.ExpectNoViolations();
}

} // namespace
