#pragma once

#include <signal.h>

#include <initializer_list>

namespace hostkernel {

// Blocks signals in the calling thread for its lifetime, so they can be
// taken synchronously (sigtimedwait, signalfd) instead of by handlers.
class BlockedSignals {
public:
    explicit BlockedSignals(std::initializer_list<int> signals)
    {
        sigemptyset(&set_);
        for (int signal : signals)
            sigaddset(&set_, signal);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedSignals(const BlockedSignals &) = delete;
    BlockedSignals &operator=(const BlockedSignals &) = delete;

    const sigset_t &set() const { return set_; }

private:
    sigset_t set_;
    sigset_t previous_;
};

}  // namespace hostkernel
