#include "session/session.h"

#include "trace/tracer.h"

namespace hostkernel {
namespace {

// splitmix64: values that look like nothing a program put there, and differ
// from trap to trap and register to register, yet repeat from run to run.
uint64_t scramble_value(uint64_t seed)
{
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

Request request_from(const Registers &at_trap)
{
    return Request{at_trap.rax,
                   {at_trap.r8, at_trap.r9, at_trap.r10, at_trap.r11, at_trap.r12, at_trap.r13,
                    at_trap.r14, at_trap.r15}};
}

Registers return_registers(const Registers &at_trap, int64_t result, bool strict,
                           uint64_t trap_index)
{
    Registers r = at_trap;
    r.rax = uint64_t(result);
    if (!strict)
        return r;
    // The kernel keeps rbx, rbp and rsp for the guest; everything else but
    // the result may change, so here it does.
    uint64_t *changeable[] = {&r.rcx, &r.rdx, &r.rsi, &r.rdi, &r.r8,  &r.r9,
                              &r.r10, &r.r11, &r.r12, &r.r13, &r.r14, &r.r15};
    uint64_t seed = trap_index * 16;
    for (uint64_t *reg : changeable)
        *reg = scramble_value(seed++);
    return r;
}

Outcome run_session(Machine &machine, Kernel &kernel, const SessionOptions &options)
{
    const auto deadline = options.timeout ? Machine::Clock::now() + *options.timeout
                                          : Machine::Clock::time_point::max();
    Outcome outcome;
    for (;;) {
        Stop stop = machine.resume(deadline);
        if (stop.kind != StopKind::trap) {
            outcome.stop = std::move(stop);
            if (options.tracer)
                options.tracer->end(outcome);
            return outcome;
        }
        const Request request = request_from(stop.registers);
        std::optional<int64_t> answer;
        if (options.observer)
            answer = options.observer->on_trap(stop.registers, request);
        const int64_t result = answer ? *answer : kernel.serve(request, machine.memory());
        if (options.tracer)
            options.tracer->trap(request, result, machine.memory());

        const Registers resumed =
            return_registers(stop.registers, result, options.strict, outcome.traps);
        machine.set_registers(resumed);
        if (options.observer)
            options.observer->on_return(resumed);
        ++outcome.traps;
    }
}

}  // namespace hostkernel
