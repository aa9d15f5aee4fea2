// Runs a test body once for every instruction set of the image kernels that
// this processor has, the kernels held to that set, so that the plain and the
// vector versions are each compared with the reference.
#pragma once

#include "image/line_kernels.h"

#include <gtest/gtest.h>

template <class Body>
void ForEachInstructionSet(Body body)
{
    using line_kernels::InstructionSet;
    for (InstructionSet set : {InstructionSet::kPlain, InstructionSet::kAvx2,
                               InstructionSet::kAvx512, InstructionSet::kAvx512Vbmi}) {
        if (set > line_kernels::BestInstructionSet())
            break;
        line_kernels::UseInstructionSet(set);
        SCOPED_TRACE(testing::Message() << "instruction set " << static_cast<int>(set));
        body();
    }
    line_kernels::UseInstructionSet(line_kernels::BestInstructionSet());
}
