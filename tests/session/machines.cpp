/*
 * Builds the table the parametrised suites iterate over, pairing each machine's start function
 * with a check that it can run here and the arguments that select it.
 */
#include "machines.h"

#include "machine/native/ptrace_machine.h"
#include "machine/qemu/qemu_machine.h"
#include "program_on_path.h"

namespace hostkernel::testing {

// The one list of machines: a machine joins every suite with one entry here.
const std::vector<MachineKind> &machines()
{
    // Built on the first call and kept until exit, so returned references stay valid. The empty
    // vector for native is still a value, meaning no extra argument is needed.
    static const std::vector<MachineKind> all = {
        {"native",
         [](const ElfImage &image) { return start_native_machine(image, NativeOptions{}); },
         [] { return std::optional<std::string>(); },
         std::vector<std::string>{}},
        {"qemu",
         [](const ElfImage &image) { return start_qemu_machine(image, QemuOptions{}); },
         []() -> std::optional<std::string> {
             if (!program_on_path(QemuOptions{}.qemu_binary))
                 return QemuOptions{}.qemu_binary + " is not installed";
             return std::nullopt;
         },
         std::vector<std::string>{"--machine=qemu"}},
    };
    return all;
}

}  // namespace hostkernel::testing
