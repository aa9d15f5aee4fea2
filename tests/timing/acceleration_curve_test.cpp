// The acceleration curve: the measured points and the shape of the ramp.
#include "timing/acceleration_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{

// Collects the known curve values by index: 0 to 23, every 50th from 50 to 950, 60 to 79, and the
// last entry 999.
std::map<DWORD, double> MeasuredPoints()
{
    std::map<DWORD, double> points;
    const double first[] = {67,  67,  67,  67,  83,  103, 123, 144, 164, 185, 206, 226,
                            247, 266, 287, 307, 328, 348, 368, 389, 409, 428, 448, 468};
    for (DWORD i = 0; i < std::size(first); ++i)
        points[i] = first[i];
    const double every50[] = {992,  1890, 2704, 3439, 4104, 4706, 5251, 5745, 6191, 6595,
                              6960, 7290, 7590, 7860, 8105, 8326, 8527, 8708, 8873};
    for (DWORD k = 0; k < std::size(every50); ++k)
        points[50 + 50 * k] = every50[k];
    const double from60[] = {1179, 1198, 1216, 1235, 1253, 1271, 1289, 1307, 1326, 1344,
                             1362, 1380, 1399, 1417, 1435, 1452, 1470, 1488, 1506, 1524};
    for (DWORD k = 0; k < std::size(from60); ++k)
        points[60 + k] = from60[k];
    points[999] = 9019;
    return points;
}

TEST(AccelerationCurve, KeepsEveryMeasuredPoint)
{
    const std::map<DWORD, double> points = MeasuredPoints();
    // No two groups share an index (60 to 79 holds no multiple of 50), so a map of 64 keys shows
    // that no value overwrote another.
    ASSERT_EQ(points.size(), 24u + 19u + 20u + 1u);
    for (const auto& [index, value] : points)
        EXPECT_EQ(AccelerationCurve::kPPS[index], value) << "entry " << index;
}

// Checks every one of the 1000 entries against the range 67 to 9019, not just the measured ones.
TEST(AccelerationCurve, RisesInWholeStepsOfAtMost21)
{
    ASSERT_EQ(AccelerationCurve::kLength, 1000u);
    for (DWORD i = 0; i < AccelerationCurve::kLength; ++i) {
        const double v = AccelerationCurve::kPPS[i];
        // trunc leaves a whole number unchanged, so this fails for any fractional entry.
        EXPECT_EQ(v, std::trunc(v)) << "entry " << i;
        EXPECT_GE(v, 67.0) << "entry " << i;
        EXPECT_LE(v, 9019.0) << "entry " << i;
        if (i > 0) {
            // A step of zero is allowed, as the four leading 67s need; a negative step would mean
            // the ramp slows down.
            const double step = v - AccelerationCurve::kPPS[i - 1];
            EXPECT_GE(step, 0.0) << "entry " << i;
            EXPECT_LE(step, 21.0) << "entry " << i;
        }
    }
    // Only the last point reaches the top speed, so a table for it holds the
    // whole ramp.
    EXPECT_LT(AccelerationCurve::kPPS[998], 9019.0);
}

} // namespace
