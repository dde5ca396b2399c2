#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
//
// Words that hold a guest int (handles, options, whence) show as that int
// when they are one sign-extended, else in hex, so junk in an upper half is
// visible. Nonzero words a service does not use are appended in hex, with
// the zero words before them, so positions stay readable. A text that cannot
// be read shows as its address.
std::string format_trap(const Request &request, int64_t result, GuestMemory &memory);

// The C-escaped, quoted form of `bytes`: \n, \t, \", \\ and \xNN for any
// other byte outside printable ASCII.
std::string quote_text(std::string_view bytes);

struct ErrnoName {
    std::string_view name;         // "ENOENT"
    std::string_view description;  // "No such file or directory", as strerror has it
};

// The name of the errnos the services can give, so a trace reads the same
// whatever the host's locale.
std::optional<ErrnoName> errno_name(int error);

}  // namespace hostkernel
