/*
 * Collects a guest string page by page until a NUL, the limit or an unreadable byte ends it.
 */
#include "kernel/guest_text.h"

#include <algorithm>
#include <array>
#include <span>

namespace hostkernel {

GuestText read_guest_text(GuestMemory &memory, uint64_t address, size_t limit)
{
    GuestText text;
    std::array<std::byte, guest_page_size> piece;
    while (text.bytes.size() < limit) {
        const size_t want = bytes_in_page(address, limit - text.bytes.size());
        const size_t got = memory.read(address, std::span(piece).first(want));
        const auto begin = reinterpret_cast<const char *>(piece.data());
        // Searched before the short read is judged, so a NUL among the bytes that did arrive still
        // counts as terminated.
        const auto nul = std::find(begin, begin + got, '\0');
        text.bytes.append(begin, nul);
        if (nul != begin + got) {
            text.end = GuestText::End::terminated;
            return text;
        }
        if (got < want) {
            text.end = GuestText::End::fault;
            return text;
        }
        address += want;
        // Zero means the address wrapped, which is a fault only if bytes within the limit are
        // still wanted.
        if (address == 0 && text.bytes.size() < limit) {
            text.end = GuestText::End::fault;
            return text;
        }
    }
    text.end = GuestText::End::cut;
    return text;
}

}  // namespace hostkernel
