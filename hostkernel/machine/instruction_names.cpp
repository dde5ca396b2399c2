/*
 * Turns raw instruction bytes into text for the stop reports in ptrace_machine.cpp. One function
 * skips prefixes, then matches a one-byte opcode, or the byte after 0x0f, and for some opcodes the
 * ModRM byte too; an empty result lets the caller fall back to another description. The other
 * prints bytes in hex. Both accept a span cut short by unreadable memory and keep no state.
 */
#include "machine/instruction_names.h"

#include <cstdio>

namespace hostkernel {

std::string forbidden_instruction_name(std::span<const uint8_t> code)
{
    size_t i = 0;
    // Operand-size, address-size, repeat and REX prefixes do not change which
    // instruction it is.
    while (i < code.size() && i < 15 &&
           (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xf2 || code[i] == 0xf3 ||
            (code[i] >= 0x40 && code[i] <= 0x4f)))
        ++i;
    if (i >= code.size())
        return "";
    const uint8_t op = code[i];
    // Tells a missing byte from a real zero: without it a lone 0xcd would read as "int 0x00".
    const bool has_next = i + 1 < code.size();
    const uint8_t next = has_next ? code[i + 1] : 0;

    switch (op) {
    case 0xf4: return "hlt";
    case 0xfa: return "cli";
    case 0xfb: return "sti";
    case 0xe4: case 0xe5: case 0xec: case 0xed: return "in";
    case 0xe6: case 0xe7: case 0xee: case 0xef: return "out";
    case 0x6c: case 0x6d: return "ins";
    case 0x6e: case 0x6f: return "outs";
    case 0xcd:
        // int 0x80 is the guest's gate to the kernel, so it gets no name.
        if (has_next && next != 0x80) {
            char name[16];
            std::snprintf(name, sizeof name, "int 0x%02x", next);
            return name;
        }
        return "";
    case 0x0f: break;
    default: return "";
    }
    if (!has_next)
        return "";
    const uint8_t modrm = i + 2 < code.size() ? code[i + 2] : 0;
    // Bits 3 to 5 pick the register or the operation: 0f 22 d8 has ModRM 0xd8, so reg is 3, giving
    // "mov to cr3".
    const int reg = (modrm >> 3) & 7;
    switch (next) {
    case 0x05: return "syscall";
    case 0x34: return "sysenter";
    case 0x07: return "sysret";
    case 0x35: return "sysexit";
    case 0x06: return "clts";
    case 0x08: return "invd";
    case 0x09: return "wbinvd";
    case 0x30: return "wrmsr";
    case 0x32: return "rdmsr";
    case 0x20: return "mov from cr" + std::to_string(reg);
    case 0x22: return "mov to cr" + std::to_string(reg);
    case 0x21: return "mov from dr" + std::to_string(reg);
    case 0x23: return "mov to dr" + std::to_string(reg);
    case 0x00:
        if (reg == 2) return "lldt";
        if (reg == 3) return "ltr";
        return "";
    case 0x01:
        if (modrm == 0xf8) return "swapgs";
        if (modrm == 0xd9) return "vmmcall";
        if (modrm == 0xc1) return "vmcall";
        // Top bits 11 mean no memory operand, and reg then selects other instructions: 0xd9
        // (vmmcall) has reg 3, as lidt does.
        if ((modrm & 0xc0) != 0xc0) {
            if (reg == 2) return "lgdt";
            if (reg == 3) return "lidt";
            if (reg == 6) return "lmsw";
            if (reg == 7) return "invlpg";
        }
        return "";
    default: return "";
    }
}

std::string hex_bytes(std::span<const uint8_t> code, size_t count)
{
    std::string out;
    for (size_t i = 0; i < code.size() && i < count; ++i) {
        // Two digits and the NUL need three bytes.
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", code[i]);
        if (!out.empty())
            out += ' ';
        out += byte;
    }
    return out;
}

}  // namespace hostkernel
