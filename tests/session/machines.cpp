#include "machines.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "machine/native/ptrace_machine.h"
#include "machine/qemu/qemu_machine.h"

namespace hostkernel::testing {
namespace {

bool on_path(std::string_view program)
{
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

// The one list of machines: a machine joins every suite with one entry here.
const std::vector<MachineKind> &machines()
{
    static const std::vector<MachineKind> all = {
        {"native",
         [](const ElfImage &image) { return start_native_machine(image, NativeOptions{}); },
         [] { return std::optional<std::string>(); },
         std::vector<std::string>{}},
        {"qemu",
         [](const ElfImage &image) { return start_qemu_machine(image, QemuOptions{}); },
         []() -> std::optional<std::string> {
             if (!on_path(QemuOptions{}.qemu_binary))
                 return QemuOptions{}.qemu_binary + " is not installed";
             return std::nullopt;
         },
         std::vector<std::string>{"--machine=qemu"}},
    };
    return all;
}

}  // namespace hostkernel::testing
