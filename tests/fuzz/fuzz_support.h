// Helpers shared by the fuzz targets: reading typed values from the fuzzer's
// bytes, the check that stops a run on a broken promise, and a private
// temporary folder for files and sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz
{

// Reads the input front to back; past its end every value reads as zero, so a
// short input is still a complete (if dull) case.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    size_t Remaining() const { return m_at < m_size ? m_size - m_at : 0; }

    template <class T>
    T Take()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        TakeBytes(&value, sizeof value);
        return value;
    }

    // Copies n bytes (zeros past the end) into p.
    void TakeBytes(void* p, size_t n)
    {
        const size_t have = n < Remaining() ? n : Remaining();
        if (have > 0)
            std::memcpy(p, m_data + m_at, have);
        if (have < n)
            std::memset(static_cast<uint8_t*>(p) + have, 0, n - have);
        m_at += have;
    }

    // The rest of the input.
    std::string Rest()
    {
        std::string text(reinterpret_cast<const char*>(m_data + m_at), Remaining());
        m_at = m_size;
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Stops the run with the broken promise on standard error: the fuzzer keeps
// the input as a crash, the corpus replay fails.
[[noreturn]] void Fail(const char* pszWhat, const std::string& detail);

inline void Check(bool bCondition, const char* pszWhat, const std::string& detail = {})
{
    if (!bCondition)
        Fail(pszWhat, detail);
}

// A folder of this process, removed with its contents at exit.
const std::string& ProcessTempDir();

} // namespace fuzz
