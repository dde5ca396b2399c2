#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "machine/guest_memory.h"
#include "machine/registers.h"

namespace hostkernel {

// Why the guest stopped running.
enum class StopKind {
    trap,                   // int 0x80: registers().rax holds the service number as seen
    idle,                   // spinning in a loop that can never reach the kernel again
    fault,                  // page fault, illegal instruction, divide error, ...
    forbidden_instruction,  // syscall, sysenter, or a privileged instruction
    returned,               // main returned (to the return address 0)
    timeout,                // the deadline passed while the guest kept running
    interrupted,            // SIGINT or SIGTERM reached hostkernel
    vanished,               // the guest ended by other means (killed from outside, ...)
};

struct Stop {
    StopKind kind = StopKind::trap;
    Registers registers;    // at the stop; for a fault, at the faulting instruction
    std::string detail;     // human-readable cause: "page fault writing 0x800010", ...
};

// Runs one guest image and hands its traps to the caller. A machine knows
// registers, memory and the processor; it knows nothing of files or the
// console. Both machines (ptrace on the host, QEMU) implement this.
class Machine {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Machine() = default;

    // Lets the guest run until its next stop. After a trap, the caller sets
    // the return registers with set_registers() before calling resume()
    // again. Returns StopKind::timeout once `deadline` has passed.
    virtual Stop resume(Clock::time_point deadline) = 0;

    // The registers at the current stop, and those the guest resumes with.
    virtual Registers registers() = 0;
    virtual void set_registers(const Registers &registers) = 0;

    virtual GuestMemory &memory() = 0;

    // How many bits of the service number a trap carries to the services.
    virtual int service_number_bits() const = 0;
};

}  // namespace hostkernel
