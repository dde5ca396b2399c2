#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
//
// `root` is a descriptor (O_PATH is enough) of the directory that is the
// guest's whole file system: paths resolve beneath it and never leave it.
class Kernel {
public:
    // Longest path the guest may name, its NUL included, as on Linux.
    static constexpr size_t path_limit = 4096;
    // Longest text put_string shows when no NUL comes before.
    static constexpr size_t text_limit = 65536;
    // Largest count one read or write serves, as on Linux.
    static constexpr uint64_t transfer_limit = 0x7ffff000;
    // Host buffer a read or write goes through, whatever its count.
    static constexpr size_t chunk_size = 65536;

    Kernel(UniqueFd root, Console &console);

    int64_t serve(const Request &request, GuestMemory &memory);

private:
    int64_t put_string(const Request &request, GuestMemory &memory);
    int64_t open(const Request &request, GuestMemory &memory);
    int64_t close(const Request &request);
    int64_t read(const Request &request, GuestMemory &memory);
    int64_t write(const Request &request, GuestMemory &memory);
    int64_t lseek(const Request &request);

    UniqueFd root_;
    FileTable files_;
    Console &console_;
    std::unique_ptr<std::byte[]> chunk_;
};

}  // namespace hostkernel
