// SPDX-License-Identifier: Apache-2.0
// brannoc-sim: the controller simulator. See docs/simulator.md.
#include "sim/options.h"
#include "sim/simulator.h"
#include "sim/station_memory.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Starts the simulator process: reads the options, preloads the stations, opens the line and hands
// control to run(), whose result is the exit status. Signals reach the loop through a pipe: the
// handler writes one letter, and run() is given the read end. The handlers go in before the port
// is opened, so the pipe is ready by the time a master can connect.
constexpr int kExitBadArguments = 2;
constexpr int kExitPortFailed = 3;

int signalPipe[2] = {-1, -1};

// Async-signal-safe: only hands the signal to the main loop.
void onSignal(int signal) {
    // The handler can interrupt code that is about to read errno, so the write must not leave its
    // own value there.
    const int savedErrno = errno;
    const char code = signal == SIGUSR1 ? 'U' : 'T';
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &code, 1);
    errno = savedErrno;
}

bool installSignals() {
    // Non-blocking, so a full pipe makes the handler's write fail instead of hanging the process.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == -1)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGUSR1}) {
        if (::sigaction(s, &action, nullptr) == -1)
            return false;
    }
    // Otherwise writing to a connection the peer has closed would kill the process; ignored, the
    // write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("brannoc-sim");

    brannoc::sim::Options options;
    std::string message;
    switch (brannoc::sim::parseOptions(QCoreApplication::arguments(), options, message)) {
    case brannoc::sim::ParseResult::Help:
        std::fputs(message.c_str(), stdout);
        return 0;
    case brannoc::sim::ParseResult::Error:
        std::fprintf(stderr, "brannoc-sim: %s (see --help)\n", message.c_str());
        return kExitBadArguments;
    case brannoc::sim::ParseResult::Run:
        break;
    }

    brannoc::sim::Simulator simulator(options);
    if (!options.initFile.empty()) {
        if (!brannoc::sim::loadInitFile(options.initFile, simulator.stations(), message)) {
            std::fprintf(stderr, "brannoc-sim: --init: %s\n", message.c_str());
            return kExitBadArguments;
        }
    }
    // Must follow the preload, so that the preloaded values belong to the state being marked.
    for (auto &entry : simulator.stations())
        entry.second->markStart();

    if (!installSignals()) {
        std::fprintf(stderr, "brannoc-sim: cannot install signal handlers: %s\n", std::strerror(errno));
        return 1;
    }
    if (!simulator.open(message)) {
        std::fprintf(stderr, "brannoc-sim: %s\n", message.c_str());
        return kExitPortFailed;
    }
    // Paced replies leave within a microsecond of their time, not the
    // default 50 us of timer slack later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return simulator.run(signalPipe[0]);
}
