#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/result.h"

namespace hostkernel::qemu {

constexpr uint64_t page_size = 4096;

struct PageAccess {
    bool user = false;
    bool writable = false;
    bool executable = false;

    bool operator==(const PageAccess &) const = default;
};

// One page of page tables, at its physical address.
struct TablePage {
    uint64_t address = 0;
    std::array<uint64_t, 512> entries{};
};

// The guest's address space under the boot stub: which pages exist and who
// may do what with them. Virtual equals physical. The host builds the page
// tables from it, and checks the services' accesses against it, so that the
// two cannot disagree; the gdbstub itself could write anywhere.
class AddressSpace {
public:
    // Maps every page that [begin, end) touches. A page mapped twice gets
    // the union of both accesses (two segments sharing a page).
    void map(uint64_t begin, uint64_t end, PageAccess access);

    std::optional<PageAccess> page(uint64_t address) const;

    // How many bytes from `address` on ring 3 may read (or write), up to
    // `size`: the count stops at the first page it may not.
    uint64_t user_accessible(uint64_t address, uint64_t size, bool write) const;

    // The ranges ring 3 may write, page-aligned and merged, in order.
    std::vector<std::pair<uint64_t, uint64_t>> user_writable_ranges() const;

    // Four-level page tables with the root at `base`, the tables that follow
    // it in consecutive pages below `limit`. Every mapped page is present
    // with its access; everything else is absent.
    Result<std::vector<TablePage>> build_page_tables(uint64_t base, uint64_t limit) const;

private:
    std::map<uint64_t, PageAccess> pages_;  // by page number
};

// Page-table entry bits, for the tables above and for checks of them.
namespace pte {
constexpr uint64_t present = 1ull << 0;
constexpr uint64_t writable = 1ull << 1;
constexpr uint64_t user = 1ull << 2;
constexpr uint64_t accessed = 1ull << 5;
constexpr uint64_t dirty = 1ull << 6;
constexpr uint64_t no_execute = 1ull << 63;
constexpr uint64_t address_mask = 0x000ffffffffff000ull;
}  // namespace pte

}  // namespace hostkernel::qemu
