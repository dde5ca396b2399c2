#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace hostkernel::testing {

// Whether `program` is an executable in one of PATH's directories, as a
// machine that runs it by name would find it.
inline bool program_on_path(std::string_view program)
{
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace hostkernel::testing
