// The application shell: whatever InitInstance() or ExitInstance() throws, the program ends
// through the exit routine with its normal status, and a write to a closed socket does not
// kill it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/AppShell.h"

namespace {

enum class Throw { Nothing, StdException, Other, FromExit };

class CTestApp : public platform::CAppShell {
public:
    explicit CTestApp(Throw what) : m_what(what) {}

    bool InitInstance() override {
        ++m_nInitCalls;
        // A peer that has gone: the write must fail with EPIPE, not raise SIGPIPE.
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ::close(fds[1]);
            m_nWriteErrno = ::write(fds[0], "x", 1) < 0 ? errno : 0;
            ::close(fds[0]);
        }
        if (m_what == Throw::StdException) {
            throw std::runtime_error("boom");
        }
        if (m_what == Throw::Other) {
            throw 42;  // NOLINT(hicpp-exception-baseclass)
        }
        return false;
    }
    int ExitInstance() override {
        ++m_nExitCalls;
        if (m_what == Throw::FromExit) {
            throw std::runtime_error("exit");
        }
        return platform::CAppShell::ExitInstance();
    }

    Throw m_what;
    int m_nInitCalls = 0;
    int m_nExitCalls = 0;
    int m_nWriteErrno = -1;
};

TEST(AppShellTest, EndsThroughTheExitRoutineWithStatusZeroWhateverIsThrown) {
    const platform::CAppShell::Info info = {"shell_test", "1", "Test program.", ""};
    for (const Throw what : {Throw::Nothing, Throw::StdException, Throw::Other, Throw::FromExit}) {
        SCOPED_TRACE(static_cast<int>(what));
        CTestApp app(what);
        char szName[] = "shell_test";
        char* argv[] = {szName, nullptr};
        EXPECT_EQ(app.Run(1, argv, info), 0);
        EXPECT_EQ(app.m_nInitCalls, 1);
        EXPECT_EQ(app.m_nExitCalls, 1);
        EXPECT_EQ(app.m_nWriteErrno, EPIPE);
    }
}

}  // namespace
