/*
 * Renders and redraws a single-line text progress bar. FormatProgress builds the line, and
 * ProgressBar rewrites it after a carriage return, skipping redraws until the shown percentage or
 * the label changes. Finish ends the line.
 */
#include "progress.h"

namespace l350scan
{

std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total, unsigned width)
{
    if (done > total)
        done = total;
    // A total of 0 counts as complete. Example: 50 of 200 with width 40 gives 25% and 10 '#'
    // cells.
    const unsigned percent = total == 0 ? 100 : unsigned(done * 100 / total);
    const unsigned cells = total == 0 ? width : unsigned(done * width / total);
    std::string bar = label + " [";
    bar.append(cells, '#');
    bar.append(width - cells, '.');
    bar += "] ";
    const std::string number = std::to_string(percent);
    // Right-aligns the number in three columns so the line keeps its length.
    bar.append(3 - number.size(), ' ');
    return bar + number + "%";
}

void ProgressBar::Update(const std::string& label, uint64_t done, uint64_t total)
{
    if (!m_bEnabled)
        return;
    // Computes the same percentage as FormatProgress and compares it to skip identical redraws.
    const int percent = total == 0 ? 100 : int((done > total ? total : done) * 100 / total);
    if (percent == m_lastPercent && label == m_lastLabel)
        return;
    m_lastPercent = percent;
    m_lastLabel = label;
    std::fprintf(m_fp, "\r%s", FormatProgress(label, done, total, 40).c_str());
    std::fflush(m_fp);
    m_bDrawn = true;
}

void ProgressBar::Finish()
{
    if (m_bDrawn) {
        std::fputc('\n', m_fp);
        std::fflush(m_fp);
    }
    m_bDrawn = false;
    // Reset so that the first Update after Finish always draws.
    m_lastPercent = -1;
    m_lastLabel.clear();
}

} // namespace l350scan
