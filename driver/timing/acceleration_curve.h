// The carriage motor's acceleration curve: the speed, in full steps per second,
// for each step of a ramp. Motor tables take the points below their target
// speed as their ramp (see TimingTable::CalcMotorTable).
#pragma once

#include "platform/win_types.h"

namespace AccelerationCurve
{
constexpr DWORD kLength = 1000;
// Whole numbers from 67 to 9019, non-decreasing.
extern const double kPPS[kLength];
} // namespace AccelerationCurve
