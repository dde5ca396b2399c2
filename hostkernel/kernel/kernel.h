#pragma once

#include <cstdint>

#include "common/unique_fd.h"
#include "kernel/console.h"
#include "kernel/file_table.h"
#include "kernel/request.h"
#include "machine/guest_memory.h"

namespace hostkernel {

// The six services, against a root directory and a console. Results are the
// count, offset or handle on success and a negative Linux errno on failure.
// The kernel knows nothing of how the guest runs: it sees a request and the
// guest's memory.
class Kernel {
public:
    Kernel(UniqueFd root, Console &console);

    int64_t serve(const Request &request, GuestMemory &memory);

private:
    FileTable files_;
    Console &console_;
};

}  // namespace hostkernel
