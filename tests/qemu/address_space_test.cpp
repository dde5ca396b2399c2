#include "machine/qemu/address_space.h"

#include <gtest/gtest.h>

#include <map>

#include "machine/qemu/boot/layout.h"

namespace hostkernel::qemu {
namespace {

// What the processor makes of an address through the tables: a page is
// user-accessible or writable only if every level says so, and not
// executable if any level says so.
struct Walk {
    bool present = false;
    PageAccess access;
};

Walk walk(const std::vector<TablePage> &tables, uint64_t root, uint64_t address)
{
    std::map<uint64_t, const TablePage *> by_address;
    for (const TablePage &table : tables)
        by_address[table.address] = &table;
    Walk result;
    bool user = true, writable = true, no_execute = false;
    uint64_t table = root;
    for (int shift : {39, 30, 21, 12}) {
        auto it = by_address.find(table);
        if (it == by_address.end())
            return result;  // points outside the tables the host writes
        const uint64_t entry = it->second->entries[(address >> shift) & 511];
        if (!(entry & pte::present))
            return result;
        user &= bool(entry & pte::user);
        writable &= bool(entry & pte::writable);
        no_execute |= bool(entry & pte::no_execute);
        table = entry & pte::address_mask;
    }
    // The last entry maps the page onto itself.
    if (table != (address & ~(page_size - 1)))
        return result;
    result.present = true;
    result.access = {user, writable, !no_execute};
    return result;
}

// The layout the QEMU machine gives an image like init.bin.
AddressSpace machine_like()
{
    AddressSpace space;
    space.map(BOOT_BASE, BOOT_LIMIT, {false, true, true});
    space.map(BOOT_SCRATCH, BOOT_SCRATCH_END, {false, true, false});
    space.map(0x800000, 0x8004ee, {true, false, true});
    space.map(0x700000, 0x710000, {true, true, false});
    return space;
}

TEST(PageTables, GiveEachPageItsAccessAndNothingElse)
{
    const AddressSpace space = machine_like();
    auto tables = space.build_page_tables(BOOT_PAGE_TABLES, BOOT_SCRATCH_END);
    ASSERT_TRUE(tables) << tables.error().message;
    for (const TablePage &table : tables.value()) {
        EXPECT_GE(table.address, uint64_t(BOOT_PAGE_TABLES));
        EXPECT_LT(table.address, uint64_t(BOOT_SCRATCH_END));
    }

    struct Case {
        uint64_t address;
        bool present;
        PageAccess access;
    };
    const Case cases[] = {
        {0x0, false, {}},                      // a return to 0 faults
        {0xff000, false, {}},                  // below the stub
        {BOOT_TRAP_ENTRY, true, {false, true, true}},
        {BOOT_LIMIT - 1, true, {false, true, true}},
        {BOOT_PARAMS, true, {false, true, false}},
        {BOOT_PAGE_TABLES, true, {false, true, false}},
        {BOOT_SCRATCH_END, false, {}},
        {0x6ff000, false, {}},                 // guard below the stack
        {0x700000, true, {true, true, false}},
        {0x70fff8, true, {true, true, false}},
        {0x710000, false, {}},                 // guard above the stack
        {0x7ff000, false, {}},
        {0x800000, true, {true, false, true}},
        {0x8004ed, true, {true, false, true}},
        {0x801000, false, {}},                 // past the segment's page
        {0x40000000, false, {}},               // another gigabyte
        {0x7fffffff000, false, {}},            // another PML4 entry
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.address);
        const Walk w = walk(tables.value(), BOOT_PAGE_TABLES, c.address);
        EXPECT_EQ(w.present, c.present);
        if (c.present && w.present) {
            EXPECT_EQ(w.access, c.access);
        }
        // The host's own view agrees with the processor's.
        auto page = space.page(c.address);
        EXPECT_EQ(page.has_value(), c.present);
        if (page && c.present) {
            EXPECT_EQ(*page, c.access);
        }
    }
}

TEST(PageTables, SharedPageGetsBothAccesses)
{
    AddressSpace space;
    space.map(0x800000, 0x800800, {true, false, true});
    space.map(0x800800, 0x801800, {true, true, false});
    EXPECT_EQ(space.page(0x800000), (PageAccess{true, true, true}));
    EXPECT_EQ(space.page(0x801000), (PageAccess{true, true, false}));
    EXPECT_FALSE(space.page(0x802000));
}

TEST(PageTables, RefuseToGrowPastTheirLimit)
{
    AddressSpace space;
    // Pages 2 MiB apart need a table each.
    for (uint64_t address = 0x400000; address < 0x400000 + 8 * 0x200000; address += 0x200000)
        space.map(address, address + 1, {true, true, false});
    EXPECT_TRUE(space.build_page_tables(0x10000, 0x10000 + 11 * page_size));
    EXPECT_FALSE(space.build_page_tables(0x10000, 0x10000 + 10 * page_size));
}

TEST(AddressSpace, UserAccessStopsAtTheFirstPageItMayNotUse)
{
    const AddressSpace space = machine_like();
    struct Case {
        uint64_t address, size;
        bool write;
        uint64_t allowed;
    };
    const Case cases[] = {
        {0x800000, 0x4ee, false, 0x4ee},   // the image's code may be read
        {0x800000, 16, true, 0},           // but not written
        {0x800ff0, 0x20, false, 0x10},     // up to the end of its page
        {0x70fff0, 0x20, true, 0x10},      // the stack up to its top
        {0x6ffff0, 0x20, true, 0},         // nothing before the stack's start
        {0x700000, 0x10000, true, 0x10000},
        {BOOT_PARAMS, 8, false, 0},        // the kernel's pages are not the user's
        {BOOT_TRAP_ENTRY, 8, false, 0},
        {0, 1, false, 0},
        {0xfffffffffffffff8, 0x10, false, 0},  // wraps around the top
        {0x700000, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.address << "+0x" << c.size
                                        << (c.write ? " write" : " read"));
        EXPECT_EQ(space.user_accessible(c.address, c.size, c.write), c.allowed);
    }
    const auto writable = space.user_writable_ranges();
    ASSERT_EQ(writable.size(), 1u);
    EXPECT_EQ(writable[0], (std::pair<uint64_t, uint64_t>{0x700000, 0x710000}));
}

}  // namespace
}  // namespace hostkernel::qemu
