#pragma once

#include <string>

#include "image/elf_image.h"
#include "machine/machine.h"
#include "session/session.h"

namespace hostkernel {

// Exit statuses of hostkernel, for scripts.
enum ExitStatus : int {
    exit_idle = 0,          // the guest reached its idle loop
    exit_usage = 2,         // bad options, or an image that cannot be started
    exit_guest_failed = 3,  // fault, forbidden instruction, return from main, vanished
    exit_timeout = 124,
    exit_interrupted = 130,
};

int exit_status(StopKind kind);

// "0x800262 <main+0x262>", or just the address when no symbol covers it.
std::string describe_address(uint64_t address, const ElfImage &image);

// The general registers, four to a line.
std::string format_registers(const Registers &registers);

// One line on how a run ended: "idle at 0x800262 <main+0x262> after 10 traps".
std::string describe_outcome(const Outcome &outcome, const ElfImage &image);

}  // namespace hostkernel
