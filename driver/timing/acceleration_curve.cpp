/*
 * Defines the curve's speed points from the included table file.
 */
#include "timing/acceleration_curve.h"

namespace AccelerationCurve
{
const double kPPS[kLength] = {
#include "timing/acceleration_curve.inc"
};
} // namespace AccelerationCurve
