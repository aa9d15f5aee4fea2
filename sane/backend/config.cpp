/*
 * Reads the text of l350.conf line by line into a BackendConfig and adds one warning for each line
 * it rejects. It also handles the two colon-separated lists the backend uses: SANE_CONFIG_DIR is
 * split into search folders, and the configured emulator sockets are merged into an existing list
 * without duplicates. Trim and NextWord split each line into a key word and its trimmed rest.
 * ParseConfig changes only the fields that a valid line names, so the caller's defaults survive.
 */
#include "config.h"

#include <cstddef>

namespace l350sane
{

namespace
{

// Longest socket path a Unix socket address holds (sun_path less its NUL).
constexpr std::size_t kMaxSocketPath = 107;

// Strips leading and trailing spaces, tabs, CR, VT and FF. An empty string, or one made only of
// such characters, gives an empty view. For "  ab \r", first is 2 and last is 3, so substr(2, 2)
// gives "ab".
std::string_view Trim(std::string_view s)
{
    const char* kSpace = " \t\r\v\f";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Splits off the first word of s; s keeps the rest, trimmed.
std::string_view NextWord(std::string_view* s)
{
    // Only a space or a tab ends a word. With neither, the whole of *s is the word and *s becomes
    // empty. For "emulator  /run/x" the word is "emulator" and *s becomes "/run/x" after Trim.
    const std::size_t end = s->find_first_of(" \t");
    const std::string_view word = s->substr(0, end);
    *s = end == std::string_view::npos ? std::string_view{} : Trim(s->substr(end));
    return word;
}

bool IsPrintableAscii(std::string_view s)
{
    for (char c : s) {
        // The cast to unsigned char makes bytes above 0x7F compare as large values, not negative
        // ones. Every byte of a UTF-8 sequence is therefore rejected, as is every control byte
        // except tab.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u > 0x7E)
            return false;
    }
    return true;
}

} // namespace

void ParseConfig(std::string_view text, BackendConfig* pConfig, std::vector<std::string>* pWarnings)
{
    // Every line is counted from 1, blank and comment lines included, so warning numbers match the
    // file. A last line without a newline still counts, and a trailing newline adds no empty line.
    unsigned lineNo = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ++lineNo;

        // A '#' cuts the line wherever it appears, so no value can contain '#'. A CR left by CRLF
        // line ends is removed by Trim afterwards.
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty())
            continue;

        auto warn = [&](const std::string& reason) {
            pWarnings->push_back("line " + std::to_string(lineNo) + ": " + reason);
        };
        // The check runs after the comment has been cut off, so non-ASCII text inside a comment is
        // accepted.
        if (!IsPrintableAscii(line)) {
            warn("control or non-ASCII characters");
            continue;
        }
        std::string_view rest = line;
        const std::string_view key = NextWord(&rest);
        // The path must be a single word: extra words give a warning rather than keeping the first
        // one. A warning leaves emulators unchanged, and repeated lines append, duplicates
        // included.
        if (key == "emulator") {
            // The path goes into a colon-separated list: it can hold no colon.
            if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos)
                warn("emulator needs one socket path");
            else if (rest.find(':') != std::string_view::npos)
                warn("an emulator socket path cannot contain ':'");
            else if (rest.size() > kMaxSocketPath)
                warn("emulator socket path too long");
            else
                pConfig->emulators.emplace_back(rest);
        } else if (key == "calibrate") {
            // Any other value, including none at all, gives a warning and keeps the previous
            // bAutoCalibrate.
            if (rest == "auto")
                pConfig->bAutoCalibrate = true;
            else if (rest == "never")
                pConfig->bAutoCalibrate = false;
            else
                warn("calibrate takes auto or never");
        } else {
            // The key is echoed back, so the message names the setting that was not recognised.
            warn("unknown setting '" + std::string(key) + "'");
        }
    }
}

// Empty entries, from "::" or a leading colon, are skipped. For example, "/etc/a::/b:" gives
// /etc/a, /b and then defaultDir because of the trailing colon. A value of just ":" gives only
// defaultDir.
std::vector<std::string> ConfigSearchPath(const char* pszSaneConfigDir,
                                          const std::string& defaultDir)
{
    std::vector<std::string> dirs;
    if (pszSaneConfigDir == nullptr || *pszSaneConfigDir == '\0') {
        dirs.push_back(defaultDir);
        return dirs;
    }
    std::string_view list = pszSaneConfigDir;
    // list cannot be empty here, because the empty case returned above, so back() is valid.
    const bool bAppendDefault = list.back() == ':';
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty())
            dirs.emplace_back(dir);
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    if (bAppendDefault)
        dirs.push_back(defaultDir);
    return dirs;
}

// Splits current on colons and drops empty entries. It then appends each path of add that is not
// yet present, checking against the entries gathered so far, so duplicates within add are dropped
// too. Finally it joins the entries with ':'. Example: current "a::b" with add {b, c, c} gives
// "a:b:c".
std::string MergeEmulatorList(std::string_view current, const std::vector<std::string>& add)
{
    std::vector<std::string> entries;
    std::string_view rest = current;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty())
            entries.emplace_back(entry);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    for (const std::string& path : add) {
        bool bKnown = false;
        // The loop goes on after a match; the result is the same, since the flag only ever turns
        // true.
        for (const std::string& entry : entries)
            bKnown = bKnown || entry == path;
        if (!bKnown)
            entries.push_back(path);
    }
    std::string merged;
    for (const std::string& entry : entries) {
        if (!merged.empty())
            merged += ':';
        merged += entry;
    }
    return merged;
}

} // namespace l350sane
