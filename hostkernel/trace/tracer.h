#pragma once

#include <cstdint>

#include "image/elf_image.h"
#include "kernel/request.h"
#include "machine/guest_memory.h"

namespace hostkernel {

struct Outcome;

// Writes one line per trap, and a last line on how the run ended, to a
// descriptor (stderr for --trace).
class Tracer {
public:
    Tracer(int fd, const ElfImage &image) : fd_(fd), image_(image) {}

    void trap(const Request &request, int64_t result, GuestMemory &memory);
    void end(const Outcome &outcome);

private:
    void line(const std::string &text);

    int fd_;
    const ElfImage &image_;
};

}  // namespace hostkernel
