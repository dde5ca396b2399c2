#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kernel/kernel.h"
#include "kernel/request.h"
#include "machine/machine.h"

namespace hostkernel {

class Tracer;

// Sees every trap of a run. Tests use it to check the words on the trap and
// to answer a trap with a result of their choosing.
class TrapObserver {
public:
    virtual ~TrapObserver() = default;

    // The registers at the trap and the request decoded from them. A value
    // returned here answers the trap instead of the services.
    virtual std::optional<int64_t> on_trap(const Registers &at_trap, const Request &request)
    {
        (void)at_trap;
        (void)request;
        return std::nullopt;
    }

    // The registers the guest resumes with.
    virtual void on_return(const Registers &resumed) { (void)resumed; }
};

struct SessionOptions {
    // Strict: every register the kernel may change is scrambled on return.
    bool strict = true;
    std::optional<std::chrono::milliseconds> timeout;
    TrapObserver *observer = nullptr;
    Tracer *tracer = nullptr;
};

struct Outcome {
    Stop stop;            // the stop that ended the run: never a trap
    uint64_t traps = 0;   // traps served
};

// The request a trap carries: rax and r8 to r15.
Request request_from(const Registers &at_trap);

// The registers the guest resumes with after a trap answered with `result`:
// rax holds the result; in strict mode every other register the kernel may
// change is overwritten with a value that no program could rely on.
Registers return_registers(const Registers &at_trap, int64_t result, bool strict,
                           uint64_t trap_index);

// Runs the guest until it stops for good, serving each trap with `kernel`.
Outcome run_session(Machine &machine, Kernel &kernel, const SessionOptions &options);

}  // namespace hostkernel
