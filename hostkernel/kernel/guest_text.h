#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "machine/guest_memory.h"

namespace hostkernel {

// Guest memory is accessed in pieces that stay inside one page: a machine may
// only be able to tell that a whole piece failed, so a piece must never span
// a readable and an unreadable page.
inline constexpr uint64_t guest_page_size = 4096;

// How many bytes from `address` up to the end of its page, at most `limit`.
// Zero only when `limit` is zero.
inline size_t bytes_in_page(uint64_t address, size_t limit)
{
    const uint64_t left = guest_page_size - (address % guest_page_size);
    return left < limit ? static_cast<size_t>(left) : limit;
}

struct GuestText {
    enum class End {
        terminated,  // the NUL came within the limit; it is not part of `bytes`
        cut,         // `limit` bytes and no NUL among them
        fault,       // a byte before the NUL (and within the limit) is unreadable
    };

    std::string bytes;  // what was read before the NUL, the cut or the fault
    End end = End::terminated;
};

// Reads a NUL-terminated text that starts at `address`, looking at no more
// than `limit` bytes. An address range that would wrap past the top of the
// address space counts as unreadable.
GuestText read_guest_text(GuestMemory &memory, uint64_t address, size_t limit);

}  // namespace hostkernel
