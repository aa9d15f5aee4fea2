// The progress bar on a terminal: one line rewritten in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace l350scan
{

// "label [#####.....]  50%" with a bar of `width` cells; done is limited to total.
std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total, unsigned width);

class ProgressBar
{
public:
    // Draws on fp when enabled; redraws only when the percentage changes.
    ProgressBar(FILE* fp, bool bEnabled) : m_fp(fp), m_bEnabled(bEnabled) {}
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(const std::string& label, uint64_t done, uint64_t total);
    // Ends the line (once after drawing).
    void Finish();

private:
    FILE* m_fp;
    bool m_bEnabled;
    bool m_bDrawn = false;
    int m_lastPercent = -1;
    std::string m_lastLabel;
};

} // namespace l350scan
