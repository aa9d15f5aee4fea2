// A file that appears under its name only when complete: written under a
// temporary name in the same directory and renamed on Commit; removed when
// the object goes without Commit (failure, cancel), so nothing partial is
// ever left under the output name.
#pragma once

#include <cstdio>
#include <string>

namespace l350scan
{

class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside `path`. FALSE with a reason.
    bool Create(const std::string& path, std::string* pError);
    // The stream to write to (null before Create).
    FILE* Stream() const { return m_fp; }
    // Flushes the data to the disk and renames the file to its name.
    bool Commit(std::string* pError);
    // Removes the temporary file (also done by the destructor).
    void Abandon();
    // The temporary file's name while it exists (tests, signal clean-up).
    const std::string& TemporaryPath() const { return m_temporary; }

private:
    std::string m_path;
    std::string m_temporary;
    FILE* m_fp = nullptr;
};

} // namespace l350scan
