// A temporary directory removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace l350test
{

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The path with a trailing separator, as a plain prefix.
    std::string prefix() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

std::string ReadFile(const std::filesystem::path& path);

} // namespace l350test
