#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "image/elf_image.h"
#include "machine/machine.h"

namespace hostkernel {

struct NativeOptions {
    // Runs hostkernel and the guest on this CPU (none: the one hostkernel
    // runs on when the machine starts), so every hand-over between them is a
    // switch on the same core.
    std::optional<int> cpu;
};

// Runs the image as a Linux child process on the host CPU, stopped at every
// int 0x80 by PTRACE_SYSEMU, so that no host system call ever runs on the
// guest's behalf. The host kernel passes only the low 32 bits of an int 0x80
// service number to a tracer: service_number_bits() is 32.
Result<std::unique_ptr<Machine>> start_native_machine(const ElfImage &image,
                                                      const NativeOptions &options);

}  // namespace hostkernel
