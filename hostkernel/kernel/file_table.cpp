/*
 * Maps handle words to host descriptors kept in a fixed array. A slot is free exactly when its
 * UniqueFd is not valid, so there is no separate count to keep in step.
 */
#include "kernel/file_table.h"

#include <algorithm>
#include <utility>

namespace hostkernel {

std::optional<int64_t> FileTable::add(UniqueFd file)
{
    const auto free = std::find_if(slots_.begin(), slots_.end(),
                                   [](const UniqueFd &slot) { return !slot.valid(); });
    if (free == slots_.end())
        return std::nullopt;
    *free = std::move(file);
    // With slots 0 and 1 taken, the file goes into slot 2 and gets handle 5.
    return first_handle + (free - slots_.begin());
}

std::optional<size_t> FileTable::slot_of(uint64_t word) const
{
    // Lets 3 to 66 through; a sign-extended -1 is a huge unsigned number and fails the second
    // test.
    if (word < static_cast<uint64_t>(first_handle) || word - first_handle >= capacity)
        return std::nullopt;
    const auto slot = static_cast<size_t>(word - first_handle);
    if (!slots_[slot].valid())
        return std::nullopt;
    return slot;
}

int FileTable::find(uint64_t word) const
{
    const auto slot = slot_of(word);
    return slot ? slots_[*slot].get() : -1;
}

bool FileTable::remove(uint64_t word)
{
    const auto slot = slot_of(word);
    if (!slot)
        return false;
    slots_[*slot].reset();
    return true;
}

bool FileTable::full() const
{
    return std::all_of(slots_.begin(), slots_.end(),
                       [](const UniqueFd &slot) { return slot.valid(); });
}

}  // namespace hostkernel
