#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hostkernel {

// Names the instruction at the start of `code` when ring 3 may not run it,
// the fast system-call instructions included ("hlt", "out", "mov to cr3",
// "int 0x81", "syscall", ...); "" for any other instruction.
std::string forbidden_instruction_name(std::span<const uint8_t> code);

// The first bytes of `code` in hex, for reports: "0f 0b cc".
std::string hex_bytes(std::span<const uint8_t> code, size_t count = 8);

}  // namespace hostkernel
