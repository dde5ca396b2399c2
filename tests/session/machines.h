#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "image/elf_image.h"
#include "machine/machine.h"

namespace hostkernel::testing {

// One way of running a guest. Every parametrised suite runs on each machine
// that machines() lists.
struct MachineKind {
    std::string name;
    std::function<Result<std::unique_ptr<Machine>>(const ElfImage &)> start;
    // Why the machine cannot run here (a tool is missing, ...), or nothing.
    std::function<std::optional<std::string>()> unavailable;
    // What selects this machine on hostkernel's command line; none while the
    // executable cannot run it, and then the suites that run the executable
    // skip it.
    std::optional<std::vector<std::string>> command_line;
};

const std::vector<MachineKind> &machines();

inline std::ostream &operator<<(std::ostream &out, const MachineKind &machine)
{
    return out << machine.name;
}

}  // namespace hostkernel::testing
