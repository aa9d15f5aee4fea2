// Base types shared by every layer of the driver: the public ones of l350.h
// plus the few internal ones the public header does not need.
#pragma once

#include "l350.h"

#include <cstdint>

typedef uint64_t QWORD;

// Size of every formatted line and of the path buffers.
constexpr unsigned STRING_MAX_LENGTH = 1024;
constexpr unsigned MAX_PATH_LENGTH = 260;
