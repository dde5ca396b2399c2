#pragma once

#include <array>
#include <cstdint>

namespace hostkernel {

// Service numbers, as the guest's gate puts them in rax.
enum Service : uint64_t {
    service_put_string = 1,
    service_open = 2,
    service_close = 3,
    service_read = 4,
    service_write = 5,
    service_lseek = 6,
};

// One trap: the service number and the eight argument words (r8 to r15).
struct Request {
    uint64_t number = 0;
    std::array<uint64_t, 8> words{};

    bool operator==(const Request &) const = default;
};

}  // namespace hostkernel
