#include "machines.h"

#include "machine/native/ptrace_machine.h"

namespace hostkernel::testing {

const std::vector<MachineKind> &machines()
{
    static const std::vector<MachineKind> all = {
        {"native",
         [](const ElfImage &image) { return start_native_machine(image, NativeOptions{}); },
         [] { return std::optional<std::string>(); }, {}},
    };
    return all;
}

}  // namespace hostkernel::testing
