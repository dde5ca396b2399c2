#include "machines.h"

#include "machine/native/ptrace_machine.h"

namespace hostkernel::testing {

// The one list of machines: a machine joins every suite with one entry here.
const std::vector<MachineKind> &machines()
{
    static const std::vector<MachineKind> all = {
        {"native",
         [](const ElfImage &image) { return start_native_machine(image, NativeOptions{}); },
         [] { return std::optional<std::string>(); },
         std::vector<std::string>{}},
    };
    return all;
}

}  // namespace hostkernel::testing
