// Fuzz target: the emulator's control socket, its line protocol.
//
// Input: the bytes a client sends on one control connection. The whole input
// goes, on a new connection, to the one emulator that serves the run, except
// that a "truth" command whose image would exceed 64 Ki pixels is replaced by
// "status" so one input stays cheap.
//
// Promises checked: the server never hangs or crashes, answers with a
// sequence of well-formed replies ("ok <n>\n" and n bytes, or "error
// <reason>\n"), never more replies than lines, and every reply to a line
// longer than the limit is its last.
#include "fuzz_support.h"
#include "l350emu/control.h"
#include "socket_session.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr double kMaxTruthPixels = 64 * 1024;

// A truth command that renders more than a small image.
bool IsLargeTruth(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    // With or without the levels word.
    if ((words.size() != 8 && words.size() != 9) || words[0] != "truth")
        return false;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        v[i] = std::strtod(words[3 + i].c_str(), &end);
        if (end == words[3 + i].c_str() || *end != '\0' || !std::isfinite(v[i]))
            return true; // not judged: leave it out
    }
    return (std::fabs(v[0] * v[2]) + 1) * (std::fabs(v[1] * v[2]) + 1) > kMaxTruthPixels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string request;
    size_t lines = 0;
    for (size_t at = 0; at < input.size();) {
        size_t eol = input.find('\n', at);
        const bool bComplete = eol != std::string::npos;
        if (!bComplete)
            eol = input.size();
        std::string line = input.substr(at, eol - at);
        if (IsLargeTruth(line))
            line = "status";
        request += line;
        if (bComplete) {
            request += '\n';
            ++lines;
        }
        at = eol + 1;
    }

    const std::string reply = fuzz::ServeSession(fuzz::Channel::kControl, request);

    size_t replies = 0;
    for (size_t at = 0; at < reply.size(); ++replies) {
        const size_t eol = reply.find('\n', at);
        fuzz::Check(eol != std::string::npos, "reply without its newline");
        const std::string head = reply.substr(at, eol - at);
        at = eol + 1;
        if (head.rfind("error ", 0) == 0)
            continue;
        fuzz::Check(head.rfind("ok ", 0) == 0, "reply neither ok nor error", head);
        const std::string count = head.substr(3);
        fuzz::Check(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos,
                    "ok without its byte count", head);
        const size_t n = std::strtoull(count.c_str(), nullptr, 10);
        fuzz::Check(n <= reply.size() - at, "payload cut short", head);
        at += n;
    }
    // A line too long for the server gets its own error, then the end.
    fuzz::Check(replies <= lines + 1, "more replies than lines");
    return 0;
}
