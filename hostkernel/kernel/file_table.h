#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/unique_fd.h"

namespace hostkernel {

// The guest's open files: handles from 3 up, the lowest free one first, each
// owning the host descriptor behind it.
class FileTable {
public:
    static constexpr int64_t first_handle = 3;
    static constexpr size_t capacity = 64;

    // The handle now owning `file`, or nothing when all are taken (and then
    // `file` is closed).
    std::optional<int64_t> add(UniqueFd file);

    // The host descriptor behind a handle word, or -1 when the word is not an
    // open handle. The word is the guest's int sign-extended, so any value
    // outside the handle range, junk in the upper half included, is no handle.
    int find(uint64_t word) const;

    // Closes a handle; false when the word is not an open handle.
    bool remove(uint64_t word);

    bool full() const;

private:
    std::optional<size_t> slot_of(uint64_t word) const;

    std::array<UniqueFd, capacity> slots_;
};

}  // namespace hostkernel
