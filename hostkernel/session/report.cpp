/*
 * Turns the end of a run into what users and scripts see: an exit status, a one-line description
 * and a register dump. The functions keep no state and print nothing; the caller decides where the
 * text goes. The description and the status are both chosen by the stop's kind, so a new kind
 * needs a case in each switch.
 */
#include "session/report.h"

#include <cinttypes>
#include <cstdio>

namespace hostkernel {

int exit_status(StopKind kind)
{
    // Without a default, a compiler that warns about enum switches can point at a kind not handled
    // here. The return after the switch covers values outside the enumerators.
    switch (kind) {
    case StopKind::idle: return exit_idle;
    case StopKind::timeout: return exit_timeout;
    case StopKind::interrupted: return exit_interrupted;
    case StopKind::trap:
    case StopKind::fault:
    case StopKind::forbidden_instruction:
    case StopKind::returned:
    case StopKind::vanished: return exit_guest_failed;
    }
    return exit_guest_failed;
}

std::string describe_address(uint64_t address, const ElfImage &image)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, address);
    std::string symbol = image.symbolize(address);
    return symbol.empty() ? text : std::string(text) + " <" + symbol + ">";
}

std::string format_registers(const Registers &r)
{
    struct Named {
        const char *name;
        uint64_t value;
    } const all[] = {
        {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx},
        {"rsi", r.rsi}, {"rdi", r.rdi}, {"rbp", r.rbp}, {"rsp", r.rsp},
        {"r8", r.r8},   {"r9", r.r9},   {"r10", r.r10}, {"r11", r.r11},
        {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15},
        {"rip", r.rip}, {"rflags", r.rflags},
    };
    std::string out;
    int column = 0;
    for (const Named &reg : all) {
        char cell[40];
        std::snprintf(cell, sizeof cell, "%s%-6s 0x%016" PRIx64, column ? "  " : "  ", reg.name,
                      reg.value);
        out += cell;
        // The 18 entries fill four lines of four; rip and rflags are left on a fifth, which the
        // check after the loop ends.
        if (++column == 4) {
            out += '\n';
            column = 0;
        }
    }
    if (column)
        out += '\n';
    return out;
}

std::string describe_outcome(const Outcome &outcome, const ElfImage &image)
{
    const Stop &stop = outcome.stop;
    const std::string where = describe_address(stop.registers.rip, image);
    const std::string traps =
        " after " + std::to_string(outcome.traps) + (outcome.traps == 1 ? " trap" : " traps");
    switch (stop.kind) {
    case StopKind::idle: return "idle at " + where + traps;
    case StopKind::timeout: return "timed out at " + where + traps;
    case StopKind::interrupted: return "interrupted at " + where + traps;
    case StopKind::returned: return "main returned to address 0" + traps + ": " + stop.detail;
    case StopKind::fault: return "fault at " + where + traps + ": " + stop.detail;
    case StopKind::forbidden_instruction:
        return "forbidden instruction at " + where + traps + ": " + stop.detail;
    case StopKind::vanished: return "guest lost" + traps + ": " + stop.detail;
    // run_session resumes after each trap and never returns one as the outcome, so this kind just
    // takes the general wording below.
    case StopKind::trap: break;
    }
    return "stopped at " + where + traps;
}

}  // namespace hostkernel
