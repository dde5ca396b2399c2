#pragma once

#include <cstdint>

namespace hostkernel {

// The guest's general registers, as a trap or a stop leaves them. Machine
// neutral: each machine fills it from its own register file.
struct Registers {
    uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
    uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    uint64_t rip = 0, rflags = 0;

    bool operator==(const Registers &) const = default;
};

}  // namespace hostkernel
