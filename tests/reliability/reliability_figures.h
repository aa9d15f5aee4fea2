// Figures of the reliability tests (faults tried, recovery times, calls under
// load), appended one "name value" line each to the file named by
// L350_RELIABILITY_FIGURES when that is set; scripts/reliability.sh sums them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline void RecordFigure(const std::string& name, double value)
{
    const char* path = std::getenv("L350_RELIABILITY_FIGURES");
    if (path == nullptr || *path == '\0')
        return;
    // One short line in append mode: lines of parallel tests do not mix.
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %.3f\n", name.c_str(), value);
        std::fclose(file);
    }
}
