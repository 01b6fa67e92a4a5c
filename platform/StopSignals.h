// SIGTERM and SIGINT (a service stop, the unit's time-out, Ctrl-C) turned from the end of the
// process into a request the program answers: Install() sets handlers that note the first
// such signal and wake a watcher thread of its own, which then calls onStop(signal number)
// once, on that thread. Requested() tells the number of the first signal (0: none yet), for
// the steps that look at it between their bounded waits.
//
// The handlers only store the number and write one byte to a pipe (both safe in a signal
// handler); they are installed with SA_RESTART, so the calls of other threads go on as
// before. Later signals are noted by nobody: the program's own bounds end it.
// Uninstall() restores the default actions and forgets the request (for tests).
#pragma once

#include <functional>

namespace platform {

class CStopSignals {
public:
    // Installs the handlers and starts the watcher. false when that cannot be done (then the
    // signals keep their default action).
    static bool Install(std::function<void(int)> onStop);
    static int Requested();
    static void Uninstall();
};

}  // namespace platform
