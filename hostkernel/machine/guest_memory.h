#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hostkernel {

// The guest's address space as the kernel's services see it. Access follows
// the guest's page permissions: a write to read-only or unmapped memory fails.
class GuestMemory {
public:
    virtual ~GuestMemory() = default;

    // Copies from guest memory at `address` into `out`, stopping at the first
    // byte that cannot be read. Returns how many bytes were copied.
    virtual size_t read(uint64_t address, std::span<std::byte> out) = 0;

    // Copies `in` to guest memory at `address`, stopping at the first byte
    // that cannot be written. Returns how many bytes were copied.
    virtual size_t write(uint64_t address, std::span<const std::byte> in) = 0;
};

}  // namespace hostkernel
