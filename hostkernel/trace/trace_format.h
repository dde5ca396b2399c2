#pragma once

#include <cstdint>
#include <string>

#include "kernel/request.h"
#include "machine/guest_memory.h"

namespace hostkernel {

// One trap as a trace line, strace-style, with decoded words and the result
// (no line feed):
//   put_string("The first application 'init.bin'"..., 0x00ff00, 0x000000) = 0
//   open("333.txt", 0) = 3
//   read(3, 0x7ffd1c2e5a40, 128) = 83
//   close(99) = -9 EBADF (Bad file descriptor)
//   syscall_0x2a(0x1, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0) = -38 ENOSYS (Function not implemented)
// Texts are read from guest memory, C-escaped and cut at 32 bytes.
std::string format_trap(const Request &request, int64_t result, GuestMemory &memory);

}  // namespace hostkernel
