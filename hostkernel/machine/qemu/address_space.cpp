/*
 * Keeps one entry per page and answers everything from that map: access checks, merged writable
 * ranges and the page tables themselves. Callers map their ranges first; build_page_tables then
 * walks the pages in ascending order and returns finished table pages for someone else to write
 * into the guest. A table set built earlier does not follow later calls to map.
 */
#include "machine/qemu/address_space.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace hostkernel::qemu {

void AddressSpace::map(uint64_t begin, uint64_t end, PageAccess access)
{
    if (end <= begin)
        return;
    // Using end - 1 keeps the exclusive end out of the next page: [0x100000, 0x101000) touches
    // page 0x100 alone, while [0x100ff0, 0x101010) touches 0x100 and 0x101.
    for (uint64_t page = begin / page_size; page <= (end - 1) / page_size; ++page) {
        auto [it, inserted] = pages_.try_emplace(page, access);
        if (!inserted) {
            it->second.user |= access.user;
            it->second.writable |= access.writable;
            it->second.executable |= access.executable;
        }
    }
}

std::optional<PageAccess> AddressSpace::page(uint64_t address) const
{
    auto it = pages_.find(address / page_size);
    if (it == pages_.end())
        return std::nullopt;
    return it->second;
}

uint64_t AddressSpace::user_accessible(uint64_t address, uint64_t size, bool write) const
{
    uint64_t done = 0;
    while (done < size) {
        const uint64_t at = address + done;
        if (at < address)  // wrapped around the top of the address space
            break;
        auto access = page(at);
        if (!access || !access->user || (write && !access->writable))
            break;
        // Steps to the next page boundary or to the end of the request. For address 0x1ff0 and
        // size 0x30 the steps are 0x10 and then 0x20, so each page is checked once.
        done += std::min(size - done, page_size - at % page_size);
    }
    return done;
}

std::vector<std::pair<uint64_t, uint64_t>> AddressSpace::user_writable_ranges() const
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto &[page, access] : pages_) {
        if (!access.user || !access.writable)
            continue;
        const uint64_t begin = page * page_size;
        // The map iterates in page order, so comparing with the last range is enough to merge
        // neighbours.
        if (!ranges.empty() && ranges.back().second == begin)
            ranges.back().second += page_size;
        else
            ranges.emplace_back(begin, begin + page_size);
    }
    return ranges;
}

Result<std::vector<TablePage>> AddressSpace::build_page_tables(uint64_t base,
                                                               uint64_t limit) const
{
    std::vector<TablePage> tables;
    // The table that an entry of a table points to, made on first use.
    std::map<std::pair<size_t, unsigned>, size_t> children;
    tables.push_back(TablePage{base, {}});

    auto child = [&](size_t parent, unsigned index) -> std::optional<size_t> {
        // Records the index that the push_back below will give the new table, so nothing may be
        // added to the vector in between. Tables are referred to by index because growing the
        // vector moves them.
        auto [it, inserted] = children.try_emplace({parent, index}, tables.size());
        if (!inserted)
            return it->second;
        const uint64_t address = base + tables.size() * page_size;
        if (address + page_size > limit)
            return std::nullopt;
        tables.push_back(TablePage{address, {}});
        // The upper levels allow everything; each leaf alone decides, so
        // that a page's access is what the map says and nothing else.
        tables[parent].entries[index] = address | pte::present | pte::writable | pte::user;
        return it->second;
    };

    for (const auto &[page, access] : pages_) {
        const uint64_t address = page * page_size;
        if (address >= (1ull << 47))
        {
            char text[64];
            std::snprintf(text, sizeof text, "cannot map 0x%" PRIx64 ": above the lower half",
                          address);
            return Error{text};
        }
        size_t table = 0;
        for (int shift : {39, 30, 21}) {
            // Each level takes nine address bits. Address 0x200000 gives indices 0, 0 and 1 here,
            // then leaf index 0.
            auto next = child(table, unsigned(address >> shift) & 511);
            if (!next)
                return Error{"the page tables do not fit below the limit"};
            table = *next;
        }
        // Accessed and dirty are set up front: the processor need not write
        // to the tables, and the tables stay as the host wrote them.
        uint64_t entry = address | pte::present | pte::accessed;
        if (access.user)
            entry |= pte::user;
        if (access.writable)
            entry |= pte::writable | pte::dirty;
        // The processor honours this bit only with EFER.NXE set; otherwise it is reserved and
        // using the entry faults.
        if (!access.executable)
            entry |= pte::no_execute;
        tables[table].entries[(address >> 12) & 511] = entry;
    }
    return tables;
}

}  // namespace hostkernel::qemu
