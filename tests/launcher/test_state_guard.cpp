// Every test of this program leaves the process as it found it, so that the
// tests pass in one process in any order (--gtest_shuffle): the environment
// and the mouse cursor's position come back after each test, and the widgets
// it deleted late are gone before the next one starts.
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QPoint>

#include <map>
#include <string>

extern char** environ;

namespace
{

std::map<std::string, std::string> Environment()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t eq = text.find('=');
        if (eq != std::string::npos) {
            variables.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    return variables;
}

class StateGuard : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo& /*info*/) override
    {
        launchertest::App();
        m_environment = Environment();
        m_cursor = QCursor::pos();
    }

    void OnTestEnd(const ::testing::TestInfo& /*info*/) override
    {
        const std::map<std::string, std::string> now = Environment();
        for (const auto& [name, value] : now) {
            if (m_environment.find(name) == m_environment.end()) {
                ::unsetenv(name.c_str());
            }
        }
        for (const auto& [name, value] : m_environment) {
            const auto found = now.find(name);
            if (found == now.end() || found->second != value) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCursor::setPos(m_cursor);
        QCoreApplication::processEvents();
    }

private:
    std::map<std::string, std::string> m_environment;
    QPoint m_cursor;
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new StateGuard);
    return true;
}();

} // namespace
