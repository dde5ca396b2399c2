/*
 * Boots small images in QEMU and checks what the host is told each time a guest stops. A test
 * loads an ELF image, starts a machine from it and calls resume() with a deadline; the Stop that
 * comes back carries a kind, the registers and a detail text. To answer a trap, the test writes
 * changed registers back before the next resume(). One image, the probe, serves many cases: the
 * result of its first trap selects what it does next. The parameterized tests run once under TCG
 * and once under KVM, and are skipped where the host lacks what they need.
 */
#include "machine/qemu/qemu_machine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "program_on_path.h"

namespace hostkernel {
namespace {

using namespace std::chrono_literals;
using Accel = QemuOptions::Accel;

// Far beyond any run here: a run that ends by this deadline has hung.
constexpr auto patience = 60s;

bool qemu_installed()
{
    return testing::program_on_path("qemu-system-x86_64");
}

const char *accel_name(Accel accel)
{
    // The result becomes part of test names, where GoogleTest accepts only letters, digits and
    // underscores.
    return accel == Accel::kvm ? "kvm" : accel == Accel::tcg ? "tcg" : "auto";
}

// The deadline is a fixed point in time counted from this call, so each resume() needs a fresh
// one; a stored deadline would shrink with every step of a test.
Machine::Clock::time_point in(Machine::Clock::duration duration)
{
    return Machine::Clock::now() + duration;
}

std::string text_at(Machine &machine, uint64_t address, size_t size)
{
    std::string text(size, '\0');
    // read() returns how many bytes it could deliver, and the string is cut to that. A short
    // result therefore means the range ran into memory that is not readable here, and "" means
    // that not even the first byte was.
    text.resize(machine.memory().read(address, std::as_writable_bytes(std::span(text))));
    return text;
}

// The probe's cases, by the number its first trap gets back.
enum ProbeCase {
    // These values must match the case labels in the probe's main(): they are placed in rax as
    // they are, and a number without a label there would send the probe straight to its idle loop.
    wide_number = 1,
    echo = 2,
    write_code = 3,
    execute_stack = 4,
    read_unmapped = 5,
    read_kernel = 6,
    return_seven = 7,
    hlt = 8,
    int_0x81 = 9,
    syscall_instruction = 10,
    sysenter_instruction = 11,
    int3 = 12,
    ud2 = 13,
    divide_by_zero = 14,
    memory_counter = 15,
    vector_counter = 16,
    memory_toggle = 17,
};

// Fixture for tests that differ only in the accelerator. A skip in SetUp() keeps the test body
// from running, so the bodies need not ask again whether QEMU or KVM is there.
class QemuMachineTest : public ::testing::TestWithParam<Accel> {
protected:
    void SetUp() override
    {
        if (!qemu_installed())
            GTEST_SKIP() << "qemu-system-x86_64 is not installed";
        if (GetParam() == Accel::kvm && kvm_support() == KvmSupport::none)
            GTEST_SKIP() << "/dev/kvm cannot be opened";
    }

    ElfImage load(const char *path)
    {
        // Throws instead of using ASSERT_TRUE, which works only in functions returning void;
        // GoogleTest reports the exception as a failure of the running test.
        auto image = ElfImage::load(path);
        if (!image)
            throw std::runtime_error(image.error().message);
        return std::move(image.value());
    }

    // Returns null after recording the failure, so callers must ASSERT_TRUE the result before
    // using it.
    std::unique_ptr<Machine> start(const ElfImage &image)
    {
        QemuOptions options;
        options.accel = GetParam();
        auto machine = start_qemu_machine(image, options);
        if (!machine) {
            ADD_FAILURE() << machine.error().message;
            return nullptr;
        }
        // Makes sure the machine really runs on the accelerator asked for; otherwise a KVM test
        // could pass on something else.
        EXPECT_EQ(qemu_accelerator(*machine.value()), GetParam());
        return std::move(machine.value());
    }

    // Runs the probe up to the point where it has chosen its case.
    std::unique_ptr<Machine> start_probe(ProbeCase which)
    {
        // Kept in the fixture rather than in a local, so that the image still exists while the
        // caller uses the returned machine.
        probe_ = load(QEMU_PROBE_IMAGE);
        auto machine = start(probe_);
        if (!machine)
            return nullptr;
        Stop stop = machine->resume(in(patience));
        if (stop.kind != StopKind::trap || stop.registers.rax != 100) {
            ADD_FAILURE() << "the probe did not ask for its case: " << stop.detail;
            return nullptr;
        }
        // The answer starts as a copy of the registers at the trap, so rip, rsp and the rest stay
        // as the guest left them and only rax, the trap's result, changes. The chosen case begins
        // to run at the caller's next resume().
        Registers answer = stop.registers;
        answer.rax = which;
        machine->set_registers(answer);
        return machine;
    }

    ElfImage probe_;
};

TEST_P(QemuMachineTest, InitMakesItsTenTrapsInOrderThenIdles)
{
    const ElfImage image = load(INIT_IMAGE);
    // Taken before the machine is started, so the time reported below includes launching QEMU and
    // the host's handling of every trap, up to the moment the idle stop is returned.
    const auto started = Machine::Clock::now();
    auto machine = start(image);
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->service_number_bits(), 64);

    std::vector<uint64_t> numbers;
    Stop stop;
    for (;;) {
        stop = machine->resume(in(patience));
        if (stop.kind != StopKind::trap)
            break;
        numbers.push_back(stop.registers.rax);
        // Bounds the loop: an image that kept trapping would never reach a stop of another kind,
        // and each resume() gets a new deadline. The eleventh trap fails the test.
        ASSERT_LE(numbers.size(), 10u);
        // Just enough of the services for init to go on: the file is empty.
        Registers answer = stop.registers;
        answer.rax = stop.registers.rax == 2 ? 3 : stop.registers.rax == 5 ? 55 : 0;
        machine->set_registers(answer);
    }
    const auto idle = Machine::Clock::now();
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 4, 1, 6, 5, 6, 4, 1, 3}));
    EXPECT_EQ(stop.kind, StopKind::idle) << stop.detail;
    // rfind() with position 0 can match only at the very start, so this asks whether the symbol
    // text begins with "main+", that is, whether init idles inside main.
    EXPECT_EQ(image.symbolize(stop.registers.rip).rfind("main+", 0), 0u)
        << image.symbolize(stop.registers.rip);

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle - started).count();
    std::cout << "init.bin under " << accel_name(GetParam()) << ": start to idle in " << ms
              << " ms\n";
    RecordProperty("start_to_idle_ms", std::to_string(ms));
}

TEST_P(QemuMachineTest, EntersMainAsACalledFunction)
{
    const ElfImage image = load(INIT_IMAGE);
    auto machine = start(image);
    ASSERT_TRUE(machine);
    const Registers r = machine->registers();
    EXPECT_EQ(r.rip, image.entry());
    // The x86-64 calling convention has rsp at a multiple of 16 before a call; the call then
    // pushes an 8-byte return address, which leaves a remainder of 8 on entry.
    EXPECT_EQ(r.rsp % 16, 8u);
    // rsp, rip and rflags are copied from r itself, so the comparison tests just the other
    // registers for zero. rflags is thus not checked at all.
    const Registers zero_but_rip_rsp_flags{0, 0, 0, 0, 0, 0, 0, r.rsp, 0, 0, 0, 0, 0, 0, 0, 0,
                                           r.rip, r.rflags};
    EXPECT_EQ(r, zero_but_rip_rsp_flags);
    // Starts as all ones so that the zero found below must have come from guest memory. That zero
    // is where a return from main leads, which the ReturnFromMain ending sees as rip 0.
    uint64_t return_address = ~0ull;
    ASSERT_EQ(machine->memory().read(r.rsp, std::as_writable_bytes(std::span(&return_address, 1))),
              8u);
    EXPECT_EQ(return_address, 0u);
}

TEST_P(QemuMachineTest, GuestMemoryFollowsThePagePermissions)
{
    const ElfImage image = load(INIT_IMAGE);
    auto machine = start(image);
    ASSERT_TRUE(machine);
    // Must be read before the first resume(), while rsp still points at main's return address:
    // that slot is the last 8 bytes of the stack, so the top lies 8 above it.
    const uint64_t stack_top = machine->registers().rsp + 8;
    Stop stop = machine->resume(in(patience));
    ASSERT_EQ(stop.kind, StopKind::trap) << stop.detail;
    ASSERT_EQ(stop.registers.rax, 1u);
    GuestMemory &memory = machine->memory();

    // The banner that put_string hands over, on main's stack.
    EXPECT_EQ(text_at(*machine, stop.registers.r8, 55),
              "The first application 'init.bin' started successfully!\n");

    // The image's code is read-only: nothing of a write lands.
    const std::string code = text_at(*machine, image.entry(), 8);
    ASSERT_EQ(code.size(), 8u);
    const std::byte junk[8] = {};
    EXPECT_EQ(memory.write(image.entry(), junk), 0u);
    EXPECT_EQ(text_at(*machine, image.entry(), 8), code);

    // The stack is writable up to its top, and not a byte further.
    const std::byte pattern[16] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                   std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    // Sixteen bytes are offered from 8 below the top. The first eight land and the count says so;
    // the rest would lie beyond the stack. This overwrites main's return address, which does no
    // harm as the guest is not resumed again.
    EXPECT_EQ(memory.write(stack_top - 8, pattern), 8u);
    // Sixteen bytes are asked for, but the read also ends at the top, so eight come back. "\10" is
    // octal for the byte 8.
    EXPECT_EQ(text_at(*machine, stack_top - 8, 16), std::string("\1\2\3\4\5\6\7\10"));

    // Neither the boot stub's memory nor unmapped memory is the image's.
    EXPECT_EQ(text_at(*machine, 0x100000, 16), "");
    EXPECT_EQ(text_at(*machine, 0x12345678, 16), "");
    EXPECT_EQ(memory.write(0x200000, junk), 0u);
}

TEST_P(QemuMachineTest, ServiceNumberArrivesWithAllSixtyFourBits)
{
    auto machine = start_probe(wide_number);
    ASSERT_TRUE(machine);
    Stop stop = machine->resume(in(patience));
    ASSERT_EQ(stop.kind, StopKind::trap) << stop.detail;
    EXPECT_EQ(stop.registers.rax, 0xfedcba9876543210u);
    // The eight argument words travel in r8 to r15, in order. The first and last fill all 64 bits,
    // so a word cut to 32 bits would show at either end.
    const uint64_t words[] = {stop.registers.r8,  stop.registers.r9,  stop.registers.r10,
                              stop.registers.r11, stop.registers.r12, stop.registers.r13,
                              stop.registers.r14, stop.registers.r15};
    const uint64_t expected[] = {0x1111111111111111, 2, 3, 4, 5, 6, 7, 0x8888888888888888};
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));
    // The address right after the int 0x80.
    EXPECT_EQ(text_at(*machine, stop.registers.rip - 2, 2), "\xcd\x80");
}

TEST_P(QemuMachineTest, TrapReturnsWithTheRegistersTheHostWrote)
{
    auto machine = start_probe(echo);
    ASSERT_TRUE(machine);
    Stop stop = machine->resume(in(patience));
    ASSERT_EQ(stop.kind, StopKind::trap) << stop.detail;
    ASSERT_EQ(stop.registers.rax, 101u);
    const Registers at_trap = stop.registers;
    Registers answer = at_trap;
    // In the order in which the probe stores them, so index i here is also index i in seen. rbx,
    // rbp and rsp are left alone: the probe addresses its array through rbx and needs its stack to
    // go on.
    uint64_t *written[] = {&answer.rax, &answer.rcx, &answer.rdx, &answer.rsi, &answer.rdi,
                           &answer.r8,  &answer.r9,  &answer.r10, &answer.r11, &answer.r12,
                           &answer.r13, &answer.r14, &answer.r15};
    // Each value carries the register's index in both halves, so a swapped register or a lost
    // upper half is noticed. For i = 2, rdx, it is 0xa5a5000200001002.
    for (size_t i = 0; i < std::size(written); ++i)
        *written[i] = 0xa5a5000000000000 | (i << 32) | (0x1000 + i);
    machine->set_registers(answer);

    stop = machine->resume(in(patience));
    ASSERT_EQ(stop.kind, StopKind::trap) << stop.detail;
    ASSERT_EQ(stop.registers.rax, 102u);
    uint64_t seen[18] = {};
    ASSERT_EQ(machine->memory().read(stop.registers.r8, std::as_writable_bytes(std::span(seen))),
              sizeof seen);
    for (size_t i = 0; i < std::size(written); ++i)
        EXPECT_EQ(seen[i], *written[i]) << "register " << i;
    // The probe reports the address of its array in r8 and held the same address in rbx across the
    // trap, so the two agree only if rbx survived.
    EXPECT_EQ(seen[13], stop.registers.r8) << "rbx";
    EXPECT_EQ(seen[14], 0x5151515151515151u) << "rbp";
    // Slot 17 holds rsp just before the trap and slot 15 just after it. Slot 16 is stored after
    // the pop of rbp, which is why it is 8 higher.
    EXPECT_EQ(seen[15], seen[17]) << "rsp";
    EXPECT_EQ(seen[15], at_trap.rsp);
    EXPECT_EQ(seen[16], seen[17] + 8);
}

// One row of the table below: the probe case to run and the stop it must end in. The name becomes
// part of the test's name.
struct Ending {
    const char *name;
    ProbeCase which;
    StopKind kind;
    std::vector<std::string> detail;  // parts of the detail, in order
    bool under_pvm = true;            // whether PVM gets it right
};

class QemuMachineEnding : public ::testing::TestWithParam<std::tuple<Accel, Ending>> {
protected:
    void SetUp() override
    {
        if (!qemu_installed())
            GTEST_SKIP() << "qemu-system-x86_64 is not installed";
        const auto &[accel, ending] = GetParam();
        if (accel == Accel::kvm && kvm_support() == KvmSupport::none)
            GTEST_SKIP() << "/dev/kvm cannot be opened";
        // Only rows marked as unfit for PVM are skipped; the others run there as on any other KVM.
        if (accel == Accel::kvm && kvm_support() == KvmSupport::pvm && !ending.under_pvm)
            GTEST_SKIP() << "PVM's emulator does not run this faithfully";
    }
};

TEST_P(QemuMachineEnding, IsReportedForWhatItIs)
{
    const auto &[accel, ending] = GetParam();
    auto image = ElfImage::load(QEMU_PROBE_IMAGE);
    ASSERT_TRUE(image) << image.error().message;
    QemuOptions options;
    options.accel = accel;
    auto started = start_qemu_machine(image.value(), options);
    ASSERT_TRUE(started) << started.error().message;
    Machine &machine = *started.value();

    Stop stop = machine.resume(in(patience));
    ASSERT_EQ(stop.kind, StopKind::trap) << stop.detail;
    Registers answer = stop.registers;
    answer.rax = ending.which;
    machine.set_registers(answer);

    // Loops that never idle run into a short deadline; everything else ends
    // long before it.
    const bool runs_on = ending.kind == StopKind::timeout;
    // A loop that should never idle can only be shown not to have done so within some time, and
    // the test waits out that whole time, hence the short deadline.
    stop = machine.resume(in(runs_on ? 300ms : patience));
    EXPECT_EQ(stop.kind, ending.kind) << stop.detail;
    size_t at = 0;
    for (const std::string &part : ending.detail) {
        // Each search starts where the previous part was found, which enforces the order. If a
        // part is missing, at becomes npos and the parts after it fail as well.
        at = stop.detail.find(part, at);
        EXPECT_NE(at, std::string::npos) << "'" << part << "' in '" << stop.detail << "'";
    }

    // Where it stopped: main's own code, but for the two cases that leave it.
    if (ending.which == return_seven) {
        // main's return address is 0, so returning from it leaves rip there.
        EXPECT_EQ(stop.registers.rip, 0u);
    } else if (ending.which == execute_stack) {
        // The code array's exact address on the stack is not fixed, so the low 16 bits are masked
        // off: anything from 0x700000 to 0x70ffff passes.
        EXPECT_EQ(stop.registers.rip & ~0xffffull, 0x700000u);
    } else {
        EXPECT_EQ(image->symbolize(stop.registers.rip).rfind("main+", 0), 0u)
            << image->symbolize(stop.registers.rip);
    }

    // A guest that faulted cannot go on: it stays where it ended.
    if (!runs_on && ending.kind != StopKind::idle) {
        // Resumed with no change to the registers, the machine must give the same kind of stop
        // again, not run on or wait for the deadline. Idle and timed-out guests are left out
        // because they were still running their loops.
        EXPECT_EQ(machine.resume(in(patience)).kind, ending.kind);
    }
}

// Cases 1 and 2 of the probe are not here, as they end in a trap whose registers need checks of
// their own.
const Ending endings[] = {
    {"WriteToOwnCode", write_code, StopKind::fault,
     {"page fault writing 0x800000 (page is read-only)"}},
    {"ExecuteOnTheStack", execute_stack, StopKind::fault,
     {"page fault executing 0x70", "(page is not executable)"}},
    {"ReadUnmapped", read_unmapped, StopKind::fault,
     {"page fault reading 0x12345678 (not mapped)"}},
    {"ReadKernelMemory", read_kernel, StopKind::fault,
     {"page fault reading 0x100000 (page belongs to the kernel)"}},
    {"ReturnFromMain", return_seven, StopKind::returned, {"with 7 in rax"}},
    {"Hlt", hlt, StopKind::forbidden_instruction, {"privileged instruction hlt"}},
    {"OtherVector", int_0x81, StopKind::forbidden_instruction, {"int 0x81"}},
    {"Int3", int3, StopKind::forbidden_instruction, {"int3"}},
    {"Syscall", syscall_instruction, StopKind::forbidden_instruction,
     {"syscall", "only through int 0x80"}},
    // PVM runs sysenter into the stub with a broken state.
    {"Sysenter", sysenter_instruction, StopKind::forbidden_instruction,
     {"sysenter", "only through int 0x80"}, false},
    {"Ud2", ud2, StopKind::fault, {"invalid opcode", "(bytes 0f 0b"}},
    {"DivideByZero", divide_by_zero, StopKind::fault, {"divide error"}},
    // The registers repeat while a counter in memory does not, and the other
    // way round for a counter in a vector register: neither loop idles.
    {"MemoryCounterNeverIdles", memory_counter, StopKind::timeout, {"deadline"}},
    {"VectorCounterNeverIdles", vector_counter, StopKind::timeout, {"deadline"}},
    {"MemoryToggleIdles", memory_toggle, StopKind::idle, {"spinning"}},
};

// Crosses both accelerators with every row, giving names such as tcg_Hlt and kvm_Hlt.
INSTANTIATE_TEST_SUITE_P(Probe, QemuMachineEnding,
                         ::testing::Combine(::testing::Values(Accel::tcg, Accel::kvm),
                                            ::testing::ValuesIn(endings)),
                         [](const auto &info) {
                             return std::string(accel_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_P(QemuMachineTest, SignalInterruptsTheRun)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        // This loop never idles, so only the signal can end the run before the deadline. Each
        // signal gets a new machine, and the previous one is destroyed at the end of its round.
        auto machine = start_probe(memory_counter);
        ASSERT_TRUE(machine);
        // The machine took these signals off normal delivery when it
        // started, so the one sent here waits for it.
        ASSERT_EQ(pthread_kill(pthread_self(), signal), 0);
        Stop stop = machine->resume(in(patience));
        EXPECT_EQ(stop.kind, StopKind::interrupted) << stop.detail;
        // sigabbrev_np() returns the name without its prefix, "INT" for SIGINT, so the prefix is
        // added before searching.
        EXPECT_NE(stop.detail.find(std::string("SIG") + sigabbrev_np(signal)), std::string::npos)
            << stop.detail;
        // Taken, not left pending for whoever comes after.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, signal));
    }
}

TEST_P(QemuMachineTest, QemuKilledFromOutsideEndsTheRun)
{
    auto machine = start_probe(memory_toggle);
    ASSERT_TRUE(machine);
    // QEMU is our only child.
    std::vector<pid_t> children;
    // Looks through every process for those whose parent is this one. Entries of /proc that are
    // not processes, and processes that end meanwhile, have no readable stat file and are passed
    // over.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The second field is the command name in parentheses and may itself contain spaces or a
        // closing parenthesis, so parsing starts after the last one. From "42 (a) b) S 7" it reads
        // state S and parent 7.
        const size_t end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        char state;
        int parent = 0;
        if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid())
            children.push_back(std::stoi(entry.path().filename()));
    }
    // Exactly one, or the kill below might hit the wrong process. A child of an earlier test that
    // was never waited for would still be listed and fail the test here.
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(kill(children[0], SIGKILL), 0);
    Stop stop = machine->resume(in(patience));
    EXPECT_EQ(stop.kind, StopKind::vanished) << stop.detail;
    EXPECT_NE(stop.detail.find("QEMU"), std::string::npos) << stop.detail;
}

TEST_P(QemuMachineTest, MissingBootStubIsNamed)
{
    const ElfImage image = load(INIT_IMAGE);
    QemuOptions options;
    options.accel = GetParam();
    options.boot_stub = "/nonexistent/qemu-boot.elf";
    // Called directly and not through start(), which would record the expected error as a test
    // failure.
    auto machine = start_qemu_machine(image, options);
    ASSERT_FALSE(machine);
    EXPECT_NE(machine.error().message.find("/nonexistent/qemu-boot.elf"), std::string::npos)
        << machine.error().message;
}

// KVM is listed even where it cannot be used: whether it can is found out in SetUp(), so such a
// host shows skipped tests instead of none.
INSTANTIATE_TEST_SUITE_P(Accel, QemuMachineTest, ::testing::Values(Accel::tcg, Accel::kvm),
                         [](const auto &info) { return std::string(accel_name(info.param)); });

// Runs without QEMU too: that is its point.
TEST(QemuMissing, IsOneLineThatSaysWhatToInstall)
{
    auto image = ElfImage::load(INIT_IMAGE);
    ASSERT_TRUE(image) << image.error().message;
    // A bare name and an absolute path are two ways to name the binary, and both must lead to the
    // same message, with the name repeated exactly as it was given.
    for (const char *binary : {"qemu-system-x86_64-absent", "/nonexistent/qemu-system-x86_64"}) {
        QemuOptions options;
        options.qemu_binary = binary;
        auto machine = start_qemu_machine(image.value(), options);
        ASSERT_FALSE(machine);
        EXPECT_EQ(machine.error().message,
                  std::string(binary) + " not found: install Debian's qemu-system-x86");
    }
}

}  // namespace
}  // namespace hostkernel
