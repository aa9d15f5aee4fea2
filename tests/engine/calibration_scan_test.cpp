// Calibration sequences against the in-process emulator: the calibration
// scan, the shading lines around the white strip's edge, the shading banks,
// and the offset, gain and exposure search.
#include "core/calibration_data_file.h"
#include "engine_fixture.h"
#include "support/error_record.h"
#include "timing/timing_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using enginetest::EngineTest;

class CalibrationTest : public EngineTest
{
protected:
    // The shading-scan parameter of ResetCalibrationData at dwDpi.
    static HW_SCANPARAMETER ShadingParameter(DWORD dwDpi, DWORD dwMode = 1)
    {
        const CALIBRATION_PARAMETER key{dwDpi, 0, dwMode, 1};
        HW_SCANPARAMETER hw{};
        CalibrationDataFile::TransferParameter(&key, &hw, TRUE);
        for (DWORD i = 0; i < 3; ++i) {
            hw.dwLED[i] = 700 * dwDpi / 300;
            hw.wGain[i] = MainBoard::AFE_GainToCode(1.0);
            hw.wOffset[i] = MainBoard::AFE_OffsetToCode(250.0);
        }
        return hw;
    }

    bool ToCalibrationStart()
    {
        return m_board.MOTOR_GoHome(TRUE) && m_board.MOTOR_MoveToCalibrationStart();
    }
};

TEST_F(CalibrationTest, Explore)
{
    ASSERT_TRUE(BringUp());
    ASSERT_TRUE(ToCalibrationStart()) << m_board.GetErrorDescription();
    const HW_SCANPARAMETER hw = ShadingParameter(300);
    DWORD dwDark = 0, dwWhite = 0;
    std::unique_ptr<BYTE[]> dark;
    std::unique_ptr<WORD[]> white;
    double lfPos = 0;
    ASSERT_TRUE(m_board.CALIBRATION_GetShadingData(&hw, &dwDark, &dark, &dwWhite, &white, &lfPos,
                                                   TRUE))
        << m_board.GetErrorDescription();
    printf("pos %f carriage %f\n", lfPos, Position());
    ASSERT_TRUE(m_board.MOTOR_GoHome(TRUE) && m_board.MOTOR_MoveToCalibrationStart());
    printf("carriage %f\n", Position());
    ASSERT_TRUE(m_board.SCAN_FeedPaper(&hw, lfPos + 0.07874015748031496, 0, 0, TRUE))
        << m_board.GetErrorDescription();
    printf("carriage %f\n", Position());
    CalibrationDataFile cache;
    const CALIBRATION_PARAMETER key{300, 0, 1, 0};
    ASSERT_TRUE(m_board.CALIBRATION_DoCalibration(&cache, &key)) << m_board.GetErrorDescription();
    const CALIBRATION_DATA* p = cache.GetFirst();
    printf("led %u %u %u gain %u offset 0x%x\n", p->Led[0], p->Led[1], p->Led[2], p->Gain[0],
           p->Offset[0]);
    ExpectNoViolations();
}

} // namespace
