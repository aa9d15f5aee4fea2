// A helper process started by a test, talked to through its standard input
// and output.
#pragma once

#include <string>
#include <vector>

namespace l350test
{

class ChildProcess
{
public:
    // Starts the program with the arguments; extraEnvironment entries
    // ("NAME=value") replace or add to this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // The next line of output (without the newline); empty at end of output
    // or when nothing came within a generous safety limit.
    std::string ReadLine();
    void WriteLine(const std::string& line);
    void Kill(int signal);
    // Exit status (-1 when killed by a signal).
    int Wait();

private:
    int m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_buffer;
};

} // namespace l350test
