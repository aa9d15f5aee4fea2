/*
 * Gives each test a fresh directory under the system temp path, removed with its contents on
 * destruction; ReadFile returns a file's raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace l350test
{

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "l350test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern ends up naming the new directory.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace l350test
