#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "image/elf_image.h"
#include "machine/machine.h"

namespace hostkernel {

struct QemuOptions {
    // auto_: KVM where it is hardware virtualization, else TCG, and TCG
    // again when QEMU will not start under KVM. kvm: KVM whenever /dev/kvm
    // can be opened, else TCG. tcg: always the emulator.
    enum class Accel { auto_, kvm, tcg };
    Accel accel = Accel::auto_;

    // A name looked up in PATH, or a path.
    std::string qemu_binary = "qemu-system-x86_64";

    // The boot stub (qemu-boot.elf). Empty: the one next to the running
    // executable, else the one this build produced.
    std::filesystem::path boot_stub;

    // The firmware (-bios). Empty: QEMU's qboot.rom when it is installed,
    // which boots in milliseconds where the default BIOS takes seconds
    // under KVM, else QEMU's default.
    std::filesystem::path firmware;
};

// Runs the image in ring 3 of QEMU's x86-64 machine, under a boot stub that
// parks every trap and fault at a breakpoint; the host drives it through the
// gdbstub. The whole 64-bit service number reaches the services:
// service_number_bits() is 64. Fails with one line naming the cause when
// QEMU is missing, will not start, or the image does not fit the guest's
// memory (0x400000 up to 64 MiB, the user stack at 0x700000-0x710000 aside).
Result<std::unique_ptr<Machine>> start_qemu_machine(const ElfImage &image,
                                                    const QemuOptions &options);

// The accelerator a machine from start_qemu_machine runs on; nullopt for any
// other machine.
std::optional<QemuOptions::Accel> qemu_accelerator(const Machine &machine);

// What /dev/kvm offers here. PVM (KVM without hardware virtualization,
// found nested in some cloud machines) runs the guest's ring 0 through an
// instruction emulator: it cannot deliver int n or report single steps from
// ring 3, and it is slower than TCG, so auto_ does not pick it. The machine
// copes with it when asked for KVM explicitly.
enum class KvmSupport { none, hardware, pvm };
KvmSupport kvm_support();

}  // namespace hostkernel
