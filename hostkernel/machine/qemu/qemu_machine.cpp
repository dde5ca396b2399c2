#include "machine/qemu/qemu_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/blocked_signals.h"
#include "common/unique_fd.h"
#include "machine/instruction_names.h"
#include "machine/qemu/address_space.h"
#include "machine/qemu/boot/layout.h"
#include "machine/qemu/gdb_remote.h"

#ifndef HOSTKERNEL_QEMU_BOOT_STUB
#define HOSTKERNEL_QEMU_BOOT_STUB ""
#endif

namespace hostkernel {
namespace {

using namespace std::chrono_literals;
using qemu::AddressSpace;
using qemu::PageAccess;
using qemu::page_size;

// The guest's memory, and where the image and its stack may go in it: above
// the first 4 MiB, which the stub keeps for itself, and below the end of RAM.
constexpr uint64_t guest_ram = 64ull << 20;
constexpr uint64_t image_floor = 0x400000;
constexpr uint64_t user_stack_top = 0x710000;
constexpr uint64_t user_stack_size = 0x10000;
constexpr uint64_t user_stack_base = user_stack_top - user_stack_size;

// How long the guest may run without a trap before we look whether it
// idles, and how far that wait backs off while it keeps computing.
constexpr auto first_idle_check = 1ms;
constexpr auto last_idle_check = 100ms;
// Instructions stepped in one idle check while looking for a repeated state.
constexpr int idle_steps = 512;
// A single step is answered at once where it works at all.
constexpr auto step_timeout = 500ms;

constexpr auto socket_timeout = 10s;
constexpr auto reply_timeout = 5000ms;
// From power-on to the stub: the firmware's work, slow under TCG with the
// default BIOS.
constexpr auto boot_timeout = 30s;

// The flags ring 3 may change (popf could set them too): the arithmetic
// flags, TF, DF and AC.
constexpr uint64_t user_flags = 0x40dd5;
constexpr uint64_t trap_flag = 0x100;
constexpr uint64_t resume_flag = 0x10000;

// The interrupt frames the stub leaves at rsp, in 64-bit words.
namespace trap_frame {
constexpr size_t rip = 0, cs = 1, rflags = 2, rsp = 3, words = 5;
}
namespace fault_frame {
constexpr size_t cr2 = 0, vector = 1, error = 2, rip = 3, cs = 4, rflags = 5, rsp = 6, words = 8;
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// --- What QEMU needs around it ----------------------------------------------

// A private directory for the socket and QEMU's log, removed with its
// contents.
class TempDir {
public:
    static Result<TempDir> create()
    {
        std::string base = "/tmp";
        // A Unix socket path has to fit 108 bytes.
        if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp && std::strlen(tmp) < 64)
            base = tmp;
        std::string pattern = base + "/hostkernel-qemu-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return Error{"cannot make a directory in " + base + ": " + std::strerror(errno)};
        return TempDir(pattern);
    }

    TempDir(TempDir &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir &operator=(TempDir &&) = delete;
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

    const std::filesystem::path &path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The QEMU child: killed and reaped when it goes.
class QemuProcess {
public:
    static Result<QemuProcess> spawn(const std::string &binary,
                                     const std::vector<std::string> &arguments, int log_fd)
    {
        std::vector<std::string> strings = arguments;
        std::vector<char *> argv;
        for (std::string &s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        int exec_pipe[2];
        if (pipe2(exec_pipe, O_CLOEXEC) < 0)
            return Error{std::string("pipe: ") + std::strerror(errno)};
        UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
        UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

        pid_t pid = fork();
        if (pid < 0)
            return Error{std::string("fork: ") + std::strerror(errno)};
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Ctrl-C belongs to hostkernel, which stops the guest itself;
            // QEMU dying of it would lose the guest's state.
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (null_fd)
                dup2(null_fd.get(), 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            execv(binary.c_str(), argv.data());
            int error = errno;
            (void)!::write(exec_pipe[1], &error, sizeof error);
            _exit(127);
        }
        exec_write.reset();
        QemuProcess process(pid);
        int error = 0;
        ssize_t n;
        while ((n = ::read(exec_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (n == sizeof error)
            return Error{binary + ": cannot execute: " + std::strerror(error)};
        return process;
    }

    QemuProcess(QemuProcess &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    QemuProcess &operator=(QemuProcess &&) = delete;
    ~QemuProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // How it ended, once it has.
    std::optional<std::string> ended()
    {
        if (pid_ <= 0)
            return exit_;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_ = describe_status(status);
        }
        return exit_;
    }

private:
    explicit QemuProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::optional<std::string> exit_;
};

std::optional<std::filesystem::path> find_program(const std::string &name)
{
    auto runnable = [](const std::filesystem::path &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return runnable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t end = dirs.find(':');
        std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(0, end).empty() ? "." : dirs.substr(0, end)) / name;
        if (runnable(candidate))
            return candidate;
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    }
    return std::nullopt;
}

std::filesystem::path own_directory()
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

Result<std::filesystem::path> find_boot_stub(const QemuOptions &options)
{
    std::vector<std::filesystem::path> candidates;
    if (!options.boot_stub.empty())
        candidates.push_back(options.boot_stub);
    else {
        if (auto dir = own_directory(); !dir.empty())
            candidates.push_back(dir / "qemu-boot.elf");
        if (*HOSTKERNEL_QEMU_BOOT_STUB)
            candidates.emplace_back(HOSTKERNEL_QEMU_BOOT_STUB);
    }
    std::string looked;
    for (const auto &candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + candidate.string();
    }
    return Error{"the QEMU boot stub is missing (looked for " + looked + ")"};
}

std::optional<std::filesystem::path> find_firmware(const QemuOptions &options,
                                                   const std::filesystem::path &qemu)
{
    if (!options.firmware.empty())
        return options.firmware;
    std::error_code error;
    auto real = std::filesystem::canonical(qemu, error);
    std::vector<std::filesystem::path> candidates;
    if (!error)
        candidates.push_back(real.parent_path().parent_path() / "share/qemu/qboot.rom");
    candidates.emplace_back("/usr/share/qemu/qboot.rom");
    for (const auto &candidate : candidates)
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    return std::nullopt;
}

std::string last_line(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

// --- Reading the processor ---------------------------------------------------------

// Where the registers of interest sit in QEMU's 'g' packet.
struct CpuLayout {
    std::array<const gdb::RegisterInfo *, 16> gpr{};  // in Registers' order
    const gdb::RegisterInfo *rip = nullptr, *eflags = nullptr, *cs = nullptr;

    static Result<CpuLayout> find(const gdb::Remote &remote)
    {
        static constexpr std::array<const char *, 16> names = {
            "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
            "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
        CpuLayout layout;
        for (size_t i = 0; i < names.size(); ++i)
            layout.gpr[i] = remote.find_register(names[i]);
        layout.rip = remote.find_register("rip");
        layout.eflags = remote.find_register("eflags");
        layout.cs = remote.find_register("cs");
        for (size_t i = 0; i < names.size(); ++i)
            if (!layout.gpr[i])
                return Error{std::string("QEMU's gdbstub does not show register ") + names[i]};
        if (!layout.rip || !layout.eflags || !layout.cs)
            return Error{"QEMU's gdbstub does not show rip, eflags and cs"};
        return layout;
    }
};

// The general registers in the order of 'g' (and of CpuLayout::gpr).
constexpr uint64_t Registers::*gprs[16] = {
    &Registers::rax, &Registers::rbx, &Registers::rcx, &Registers::rdx,
    &Registers::rsi, &Registers::rdi, &Registers::rbp, &Registers::rsp,
    &Registers::r8,  &Registers::r9,  &Registers::r10, &Registers::r11,
    &Registers::r12, &Registers::r13, &Registers::r14, &Registers::r15};
constexpr size_t rsp_index = 7;

uint64_t gpr(const Registers &r, size_t i) { return r.*gprs[i]; }

Registers from_file(const CpuLayout &cpu, const gdb::RegisterFile &file)
{
    Registers r;
    for (size_t i = 0; i < 16; ++i)
        r.*gprs[i] = file.get(*cpu.gpr[i]);
    r.rip = file.get(*cpu.rip);
    r.rflags = file.get(*cpu.eflags);
    return r;
}

// The guest's memory as the services see it: the gdbstub could write
// anywhere, so the page permissions come from the host's own map.
class RemoteMemory final : public GuestMemory {
public:
    RemoteMemory(gdb::Remote &remote, const AddressSpace &space) : remote_(remote), space_(space)
    {
    }

    size_t read(uint64_t address, std::span<std::byte> out) override
    {
        const size_t allowed = space_.user_accessible(address, out.size(), false);
        auto got = remote_.read_memory(address, out.first(allowed));
        return got ? got.value() : 0;
    }

    size_t write(uint64_t address, std::span<const std::byte> in) override
    {
        const size_t allowed = space_.user_accessible(address, in.size(), true);
        // Page by page, so that a failure part-way still counts what came
        // before it.
        size_t done = 0;
        while (done < allowed) {
            const size_t piece = std::min<size_t>(allowed - done, page_size - (address + done) % page_size);
            if (!remote_.write_memory(address + done, in.subspan(done, piece)))
                break;
            done += piece;
        }
        return done;
    }

private:
    gdb::Remote &remote_;
    const AddressSpace &space_;
};

const char *vector_name(uint64_t vector)
{
    switch (vector) {
    case 0: return "divide error";
    case 1: return "debug exception";
    case 2: return "non-maskable interrupt";
    case 3: return "breakpoint";
    case 4: return "overflow";
    case 5: return "bound range exceeded";
    case 6: return "invalid opcode";
    case 7: return "device not available";
    case 8: return "double fault";
    case 10: return "invalid TSS";
    case 11: return "segment not present";
    case 12: return "stack fault";
    case 13: return "general protection fault";
    case 14: return "page fault";
    case 16: return "x87 floating-point error";
    case 17: return "alignment check";
    case 18: return "machine check";
    case 19: return "SIMD floating-point exception";
    case 20: return "virtualization exception";
    case 21: return "control protection exception";
    case BOOT_OTHER_VECTOR: return "unexpected interrupt";
    default: return "processor exception";
    }
}

// --- The machine -------------------------------------------------------------

struct Launch {
    TempDir dir;
    QemuProcess process;
    gdb::Remote remote;
    QemuOptions::Accel accel;
};

// The image's whole state at one moment: every register the gdbstub shows
// (vector registers included) and the memory it may write.
struct Sample {
    gdb::RegisterFile registers;
    std::vector<std::byte> memory;
};

class QemuMachine final : public Machine {
public:
    QemuMachine(Launch launch, AddressSpace space, CpuLayout cpu, uint64_t entry_rsp,
                bool stepping)
        : dir_(std::move(launch.dir)),
          process_(std::move(launch.process)),
          remote_(std::move(launch.remote)),
          accel_(launch.accel),
          space_(std::move(space)),
          memory_(remote_, space_),
          cpu_(cpu),
          entry_rsp_(entry_rsp),
          stepping_(stepping)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, signal);
        signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    }

    gdb::Status enter(const ElfImage &image, std::span<const qemu::TablePage> tables);

    Stop resume(Clock::time_point deadline) override;

    Registers registers() override { return dirty_ ? pending_ : user_; }

    void set_registers(const Registers &registers) override
    {
        pending_ = registers;
        dirty_ = true;
    }

    GuestMemory &memory() override { return memory_; }

    int service_number_bits() const override { return 64; }

    QemuOptions::Accel accel() const { return accel_; }

private:
    // Where the processor is after a stop. At `trap` it is in the stub with
    // the image's frame on the kernel stack, and goes back through the
    // stub's iretq.
    enum class Where { user, trap, fault, kernel };

    gdb::Status write_words(uint64_t address, std::span<const uint64_t> words);
    Result<std::vector<uint64_t>> read_words(uint64_t address, size_t count);
    Result<Where> inspect();
    Result<std::optional<Stop>> arrive(Where where, bool stepped);
    Result<std::optional<Stop>> settle();
    Result<Stop> trap_stop(bool stepped);
    Result<std::optional<Stop>> fault_stop(bool stepped);
    gdb::Status take_frame(uint64_t frame_address, const uint64_t *frame, uint64_t length,
                           bool stepped);
    Stop classify_fault(const std::vector<uint64_t> &frame);
    gdb::Status apply_registers();
    Sample image_registers() const;
    Result<std::vector<std::byte>> writable_memory();
    Result<Sample> sample();
    bool seen_before(const Sample &now) const;
    Result<std::optional<Stop>> check_idle();
    std::vector<uint8_t> user_code(uint64_t address, size_t size);
    std::string take_signal();
    Stop lost(const Error &error);
    Stop end(Stop stop);

    // Destroyed in reverse: the connection first, then QEMU, then its files.
    TempDir dir_;
    QemuProcess process_;
    gdb::Remote remote_;
    QemuOptions::Accel accel_;
    AddressSpace space_;
    RemoteMemory memory_;
    CpuLayout cpu_;
    uint64_t entry_rsp_;
    BlockedSignals blocked_{SIGINT, SIGTERM, SIGHUP};
    UniqueFd signals_;

    gdb::RegisterFile file_;  // the processor at the last stop
    Where where_ = Where::user;
    Registers user_;          // the image's registers at the last stop
    // At `trap`: the processor's frame (rip, cs, rflags, rsp, ss) on the
    // kernel stack, and the rip it holds.
    uint64_t frame_address_ = 0;
    uint64_t frame_rip_ = 0;
    Registers pending_;
    bool dirty_ = false;
    std::optional<Stop> held_;   // a stop found while reporting another
    std::optional<Stop> final_;  // the guest cannot go on after this one
    // Some hypervisors (PVM) hand the debug exception of a single step to
    // the guest instead of reporting it; there, idle checks only sample.
    bool stepping_;
    // States of the image seen since the last trap, for the idle check.
    std::vector<Sample> samples_;
};

Result<std::vector<uint64_t>> QemuMachine::read_words(uint64_t address, size_t count)
{
    std::vector<uint64_t> words(count);
    auto got = remote_.read_memory(address, std::as_writable_bytes(std::span(words)));
    if (!got)
        return got.error();
    if (got.value() != count * 8)
        return Error{"cannot read the interrupt frame at " + hex(address)};
    return words;
}

gdb::Status QemuMachine::write_words(uint64_t address, std::span<const uint64_t> words)
{
    return remote_.write_memory(address, std::as_bytes(words));
}

Result<QemuMachine::Where> QemuMachine::inspect()
{
    auto file = remote_.read_registers();
    if (!file)
        return file.error();
    file_ = std::move(file.value());
    const uint64_t rip = file_.get(*cpu_.rip);
    if (rip == BOOT_TRAP_ENTRY)
        return Where::trap;
    if (rip == BOOT_FAULT_ENTRY)
        return Where::fault;
    if ((file_.get(*cpu_.cs) & 3) != 3)
        return Where::kernel;
    user_ = from_file(cpu_, file_);
    return Where::user;
}

// What a stop at `where` means: a trap, a fault, or (nullopt) the image
// running on. `stepped`: the host's single step brought it here.
Result<std::optional<Stop>> QemuMachine::arrive(Where where, bool stepped)
{
    switch (where) {
    case Where::trap: {
        auto stop = trap_stop(stepped);
        if (!stop)
            return stop.error();
        return std::optional<Stop>(std::move(stop.value()));
    }
    case Where::fault:
        return fault_stop(stepped);
    case Where::user:
        where_ = Where::user;
        return std::optional<Stop>();
    case Where::kernel:
        break;
    }
    return Error{"the processor is in the boot stub at " + hex(file_.get(*cpu_.rip))};
}

// After an interrupt: where the image is. In the stub at its iretq, the
// frame there is the image's state; anywhere else in the stub (a vector on
// its way to fault_entry) a moment more brings it to a breakpoint.
Result<std::optional<Stop>> QemuMachine::settle()
{
    auto where = inspect();
    if (!where)
        return where.error();
    if (where.value() != Where::kernel)
        return arrive(where.value(), false);
    if (file_.get(*cpu_.rip) == BOOT_TRAP_RETURN) {
        const uint64_t rsp = file_.get(*cpu_.gpr[rsp_index]);
        auto frame = read_words(rsp, trap_frame::words);
        if (!frame)
            return frame.error();
        if (auto status = take_frame(rsp, frame.value().data(), 0, false); !status)
            return status.error();
        return std::optional<Stop>();
    }
    if (auto status = remote_.resume(); !status)
        return status.error();
    auto waited = remote_.wait_stop(Clock::now() + reply_timeout);
    if (!waited)
        return waited.error();
    if (waited.value().outcome != gdb::StopWait::Outcome::stopped)
        return Error{"the boot stub does not reach a breakpoint from " +
                     hex(file_.get(*cpu_.rip))};
    where = inspect();
    if (!where)
        return where.error();
    if (where.value() == Where::kernel)
        return Error{"the boot stub stopped at " + hex(file_.get(*cpu_.rip))};
    return arrive(where.value(), false);
}

Result<Stop> QemuMachine::trap_stop(bool stepped)
{
    const uint64_t rsp = file_.get(*cpu_.gpr[rsp_index]);
    auto frame = read_words(rsp, trap_frame::words);
    if (!frame)
        return frame.error();
    if ((frame.value()[trap_frame::cs] & 3) != 3)
        return Error{"int 0x80 inside the boot stub at " + hex(frame.value()[trap_frame::rip])};
    if (auto status = take_frame(rsp, frame.value().data(), 0, stepped); !status)
        return status.error();
    return Stop{StopKind::trap, user_, ""};
}

// Makes the image's registers those of the processor's frame at
// `frame_address`, to be resumed through the stub's iretq. `length`: what
// the frame's rip lacks of pointing past the instruction.
gdb::Status QemuMachine::take_frame(uint64_t frame_address, const uint64_t *frame,
                                    uint64_t length, bool stepped)
{
    frame_address_ = frame_address;
    frame_rip_ = frame[trap_frame::rip];
    uint64_t flags = frame[trap_frame::rflags];
    // A single step may leave the trap flag in the saved flags, which would
    // raise a debug exception after the return.
    if (stepped && (flags & trap_flag)) {
        flags &= ~trap_flag;
        const uint64_t saved[] = {flags};
        if (auto status = write_words(frame_address_ + 8 * trap_frame::rflags, saved); !status)
            return status;
    }
    user_ = from_file(cpu_, file_);
    user_.rip = frame_rip_ + length;
    user_.rsp = frame[trap_frame::rsp];
    user_.rflags = flags;
    where_ = Where::trap;
    dirty_ = false;
    return gdb::ok();
}

Result<std::optional<Stop>> QemuMachine::fault_stop(bool stepped)
{
    const uint64_t rsp = file_.get(*cpu_.gpr[rsp_index]);
    auto frame = read_words(rsp, fault_frame::words);
    if (!frame)
        return frame.error();
    const std::vector<uint64_t> &f = frame.value();
    const uint64_t *processor_frame = f.data() + fault_frame::rip;
    const uint64_t processor_frame_address = rsp + 8 * fault_frame::rip;
    const bool from_user = (f[fault_frame::cs] & 3) == 3;
    const uint64_t vector = f[fault_frame::vector];

    // The debug exception of our own single step, handed to the guest: the
    // step happened, and the image goes on from the frame.
    if (stepped && from_user && vector == 1) {
        stepping_ = false;
        if (auto status = take_frame(processor_frame_address, processor_frame, 0, true); !status)
            return status.error();
        return std::optional<Stop>();
    }

    // A hypervisor that cannot deliver int n from ring 3 (KVM's instruction
    // emulator, which PVM relies on, refuses it outside real mode) raises
    // #UD, or #GP naming the gate, at the instruction instead. It is still
    // the image's request.
    const bool refused = vector == 6 || (vector == 13 && f[fault_frame::error] == (0x80 << 3 | 2));
    if (refused && from_user) {
        const std::vector<uint8_t> code = user_code(f[fault_frame::rip], 2);
        if (code.size() == 2 && code[0] == 0xcd && code[1] == 0x80) {
            if (auto status = take_frame(processor_frame_address, processor_frame, 2, stepped);
                !status)
                return status.error();
            return std::optional<Stop>(Stop{StopKind::trap, user_, ""});
        }
    }

    user_ = from_file(cpu_, file_);
    user_.rip = f[fault_frame::rip];
    user_.rsp = f[fault_frame::rsp];
    user_.rflags = f[fault_frame::rflags];
    where_ = Where::fault;
    dirty_ = false;
    return std::optional<Stop>(end(classify_fault(f)));
}

std::vector<uint8_t> QemuMachine::user_code(uint64_t address, size_t size)
{
    std::vector<uint8_t> code(size);
    code.resize(memory_.read(address, std::as_writable_bytes(std::span(code))));
    return code;
}

Stop QemuMachine::classify_fault(const std::vector<uint64_t> &frame)
{
    const uint64_t vector = frame[fault_frame::vector];
    const uint64_t error = frame[fault_frame::error];
    const uint64_t rip = frame[fault_frame::rip];
    const uint64_t address = frame[fault_frame::cr2];
    Stop stop{StopKind::fault, user_, ""};
    const std::string name = vector_name(vector);

    if ((frame[fault_frame::cs] & 3) != 3) {
        stop.detail = name + " in the boot stub at " + hex(rip);
        if (vector == 14)
            stop.detail += " (address " + hex(address) + ")";
        return stop;
    }

    if (vector == 14) {
        // main was entered with a return address of 0 on its stack.
        if (rip == 0 && address == 0 && user_.rsp == entry_rsp_ + 8) {
            stop.kind = StopKind::returned;
            stop.detail = "with " + std::to_string(int64_t(user_.rax)) +
                          " in rax; the kernel never expects main to return";
            return stop;
        }
        // A hypervisor that runs syscall in spite of EFER.SCE lands at its
        // entry point, 0, with the return address in rcx.
        if (rip == 0 && (error & 0x10) && user_.rcx >= 2) {
            const std::vector<uint8_t> code = user_code(user_.rcx - 2, 2);
            if (code.size() == 2 && code[0] == 0x0f && code[1] == 0x05) {
                stop.kind = StopKind::forbidden_instruction;
                stop.registers.rip = user_.rcx - 2;
                stop.detail = "syscall: requests reach the kernel only through int 0x80";
                return stop;
            }
        }
        const bool fetch = error & 0x10, write = error & 0x2, present = error & 0x1;
        const std::string access = fetch ? "executing" : write ? "writing" : "reading";
        std::string why;
        auto page = space_.page(address);
        if (!present || !page)
            why = "not mapped";
        else if (error & 0x8)
            why = "reserved bit in the page tables";
        else if (!page->user)
            why = "page belongs to the kernel";
        else if (write && !page->writable)
            why = "page is read-only";
        else if (fetch && !page->executable)
            why = "page is not executable";
        else
            why = "error code " + hex(error);
        stop.detail = "page fault " + access + " " + hex(address) + " (" + why + ")";
        return stop;
    }

    // int3 must meet its DPL 0 gate as a general protection fault; a
    // hypervisor that skips the check delivers the breakpoint itself, after
    // the instruction.
    if (vector == 3 && rip >= 1) {
        const std::vector<uint8_t> code = user_code(rip - 1, 1);
        if (code.size() == 1 && code[0] == 0xcc) {
            stop.kind = StopKind::forbidden_instruction;
            stop.registers.rip = rip - 1;
            stop.detail = "privileged instruction int3";
            return stop;
        }
    }

    const std::vector<uint8_t> code = user_code(rip, 16);
    std::string instruction = forbidden_instruction_name(code);
    if (vector == 13 && (error & 0x2) && instruction.empty()) {
        // The error code names an IDT entry: int n through a gate ring 3
        // may not use. For int3 the bytes say more than the error code,
        // whose gate QEMU's emulator does not give as 3.
        instruction = !code.empty() && code[0] == 0xcc ? "int3" : "int " + hex(error >> 3);
    }
    if (!instruction.empty() && (vector == 13 || vector == 6)) {
        stop.kind = StopKind::forbidden_instruction;
        const bool fast_call = instruction == "syscall" || instruction == "sysenter";
        stop.detail = fast_call ? instruction + ": requests reach the kernel only through int 0x80"
                                : "privileged instruction " + instruction;
        return stop;
    }
    stop.detail = name;
    if (vector == 13 && error != 0)
        stop.detail += " (error code " + hex(error) + ")";
    else if (vector == 6 || vector == 13)
        stop.detail += " (bytes " + (code.empty() ? std::string("unreadable") : hex_bytes(code)) + ")";
    return stop;
}

gdb::Status QemuMachine::apply_registers()
{
    if (where_ == Where::trap) {
        const Registers r = dirty_ ? pending_ : user_;
        for (size_t i = 0; i < 16; ++i)
            if (i != rsp_index)  // rsp here is the kernel's; the user's is in the frame
                file_.set(*cpu_.gpr[i], gpr(r, i));
        // rip, rflags and rsp come back from the frame; cs and ss stay.
        if (r.rip != frame_rip_ || r.rsp != user_.rsp || r.rflags != user_.rflags) {
            const uint64_t rip[] = {r.rip};
            const uint64_t flags_and_stack[] = {
                (user_.rflags & ~user_flags) | (r.rflags & user_flags), r.rsp};
            if (auto s = write_words(frame_address_ + 8 * trap_frame::rip, rip); !s)
                return s;
            if (auto s = write_words(frame_address_ + 8 * trap_frame::rflags, flags_and_stack); !s)
                return s;
        }
        file_.set(*cpu_.gpr[rsp_index], frame_address_);
        file_.set(*cpu_.rip, BOOT_TRAP_RETURN);
        if (auto s = remote_.write_registers(file_); !s)
            return s;
        user_ = r;
        where_ = Where::user;
        dirty_ = false;
        return gdb::ok();
    }
    if (!dirty_)
        return gdb::ok();
    const Registers &r = pending_;
    for (size_t i = 0; i < 16; ++i)
        file_.set(*cpu_.gpr[i], gpr(r, i));
    file_.set(*cpu_.rip, r.rip);
    file_.set(*cpu_.eflags, (user_.rflags & ~user_flags) | (r.rflags & user_flags));
    if (auto s = remote_.write_registers(file_); !s)
        return s;
    user_ = from_file(cpu_, file_);
    dirty_ = false;
    return gdb::ok();
}

Stop QemuMachine::end(Stop stop)
{
    final_ = stop;
    return stop;
}

Stop QemuMachine::lost(const Error &error)
{
    std::string detail = error.message;
    // A dead QEMU explains more than the broken connection does; it may
    // take a moment to be reaped.
    for (int i = 0; i < 50; ++i) {
        if (auto ended = process_.ended()) {
            detail = "QEMU ended (" + *ended + ")";
            std::string log = last_line(dir_.path() / "qemu.log");
            if (!log.empty())
                detail += ": " + log;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return end(Stop{StopKind::vanished, user_, detail});
}

std::string QemuMachine::take_signal()
{
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) == sizeof info)
        if (const char *name = sigabbrev_np(int(info.ssi_signo)))
            return std::string("SIG") + name;
    return "a signal";
}

Sample QemuMachine::image_registers() const
{
    // The image's own view: in the stub (after a refused step) the frame
    // holds its rip, rsp and flags. The debugger's flags (TF, RF) come and
    // go with stepping; they are not the image's state.
    Sample now{file_, {}};
    for (size_t i = 0; i < 16; ++i)
        now.registers.set(*cpu_.gpr[i], gpr(user_, i));
    now.registers.set(*cpu_.rip, user_.rip);
    now.registers.set(*cpu_.eflags, user_.rflags & ~(trap_flag | resume_flag));
    now.registers.set(*cpu_.cs, BOOT_USER_CS);
    return now;
}

Result<std::vector<std::byte>> QemuMachine::writable_memory()
{
    std::vector<std::byte> bytes;
    for (auto [begin, end] : space_.user_writable_ranges()) {
        const size_t at = bytes.size();
        bytes.resize(at + (end - begin));
        auto got = remote_.read_memory(begin, std::span(bytes).subspan(at));
        if (!got)
            return got.error();
        if (got.value() != end - begin)
            return Error{"cannot read the guest's memory at " + hex(begin)};
    }
    return bytes;
}

Result<Sample> QemuMachine::sample()
{
    Sample now = image_registers();
    auto memory = writable_memory();
    if (!memory)
        return memory.error();
    now.memory = std::move(memory.value());
    return now;
}

bool QemuMachine::seen_before(const Sample &now) const
{
    for (const Sample &old : samples_)
        if (old.registers == now.registers && old.memory == now.memory)
            return true;
    return false;
}

// A state of the image that comes back exactly, registers and writable
// memory alike, with no trap in between, comes back for ever: nothing
// outside the guest changes it. So the state at each check is compared with
// those of earlier checks since the last trap, which finds a loop of any
// length sooner or later; and where single steps work, Brent's way finds a
// loop of up to half the steps at once: each step is compared with a saved
// state, saved anew at every power of two.
Result<std::optional<Stop>> QemuMachine::check_idle()
{
    constexpr size_t kept_samples = 8;
    auto first = sample();
    if (!first)
        return first.error();
    if (seen_before(first.value()))
        return std::optional<Stop>(Stop{StopKind::idle, user_, "spinning at " + hex(user_.rip)});
    if (samples_.size() == kept_samples)
        samples_.erase(samples_.begin());
    samples_.push_back(first.value());
    if (!stepping_)
        return std::optional<Stop>();

    // Memory is read only when the registers match, since reading it costs
    // far more than a step: the saved state's memory is then taken at the
    // match, and the next match compares it.
    Sample saved = std::move(first.value());
    bool saved_memory = true;
    for (int step = 1; step <= idle_steps; ++step) {
        if (auto status = remote_.step(); !status)
            return status.error();
        auto waited = remote_.wait_stop(Clock::now() + step_timeout);
        if (!waited)
            return waited.error();
        if (waited.value().outcome != gdb::StopWait::Outcome::stopped) {
            // A step that runs on instead of stopping: stop it, and sample
            // only from now on.
            stepping_ = false;
            auto reply = remote_.interrupt_and_wait();
            if (!reply)
                return reply.error();
            return settle();
        }
        const std::string &reply = waited.value().reply;
        if (reply[0] == 'W' || reply[0] == 'X')
            return Error{"the guest ended while stepping"};
        auto where = inspect();
        if (!where)
            return where.error();
        if (where.value() == Where::kernel)
            continue;
        auto stop = arrive(where.value(), true);
        if (!stop)
            return stop.error();
        if (stop.value() || !stepping_)
            return stop;
        Sample now = image_registers();
        if (now.registers == saved.registers) {
            auto memory = writable_memory();
            if (!memory)
                return memory.error();
            if (saved_memory && memory.value() == saved.memory)
                return std::optional<Stop>(
                    Stop{StopKind::idle, user_, "spinning at " + hex(user_.rip)});
            saved.memory = std::move(memory.value());
            saved_memory = true;
        } else if ((step & (step - 1)) == 0) {
            saved = std::move(now);
            saved_memory = false;
        }
    }
    return std::optional<Stop>();
}

Stop QemuMachine::resume(Clock::time_point deadline)
{
    if (final_)
        return *final_;
    if (held_) {
        Stop stop = std::move(*held_);
        held_.reset();
        return stop;
    }
    samples_.clear();
    auto wait = first_idle_check;
    for (;;) {
        if (auto status = apply_registers(); !status)
            return lost(status.error());
        if (auto status = remote_.resume(); !status)
            return lost(status.error());
        const auto check_at = Clock::now() + wait;
        auto waited = remote_.wait_stop(std::min(deadline, check_at), signals_.get());
        if (!waited)
            return lost(waited.error());
        const gdb::StopWait &w = waited.value();

        if (w.outcome == gdb::StopWait::Outcome::stopped) {
            if (w.reply[0] == 'W' || w.reply[0] == 'X')
                return lost(Error{"the guest ended (" + w.reply + ")"});
            auto stop = settle();
            if (!stop)
                return lost(stop.error());
            if (stop.value())
                return std::move(*stop.value());
            // A stop with no cause of ours, such as an interrupt that
            // crossed a breakpoint: run on.
            continue;
        }

        // Time to look, the deadline, or a signal: stop the guest first.
        const bool signalled = w.outcome == gdb::StopWait::Outcome::woken;
        const std::string signal = signalled ? take_signal() : "";
        auto reply = remote_.interrupt_and_wait();
        if (!reply)
            return lost(reply.error());
        if (reply.value()[0] == 'W' || reply.value()[0] == 'X')
            return lost(Error{"the guest ended (" + reply.value() + ")"});
        auto found = settle();
        if (!found)
            return lost(found.error());
        if (signalled) {
            // A trap that came with the signal is kept for a resume that
            // may follow.
            Stop stop{StopKind::interrupted, user_, "interrupted by " + signal};
            if (found.value()) {
                stop.registers = found.value()->registers;
                if (!final_)
                    held_ = std::move(*found.value());
            }
            return stop;
        }
        if (found.value())
            return std::move(*found.value());
        if (Clock::now() >= deadline)
            return Stop{StopKind::timeout, user_, "still running at the deadline"};
        auto idle = check_idle();
        if (!idle)
            return lost(idle.error());
        if (idle.value())
            return std::move(*idle.value());
        wait = std::min<std::chrono::milliseconds>(wait * 2, last_idle_check);
    }
}

// The stub is at its first instruction: give it the tables, the image and
// the parameter block, and run it to the image's entry.
gdb::Status QemuMachine::enter(const ElfImage &image, std::span<const qemu::TablePage> tables)
{
    for (const qemu::TablePage &table : tables)
        if (auto s = write_words(table.address, table.entries); !s)
            return s;
    for (const LoadSegment &segment : image.segments()) {
        if (auto s = remote_.write_memory(segment.address, image.segment_bytes(segment)); !s)
            return s;
        if (segment.memory_size > segment.file_size) {
            std::vector<std::byte> zeros(segment.memory_size - segment.file_size);
            if (auto s = remote_.write_memory(segment.address + segment.file_size, zeros); !s)
                return s;
        }
    }
    const uint64_t params[] = {BOOT_PAGE_TABLES, image.entry(), entry_rsp_, user_stack_base,
                               user_stack_size};
    static_assert(sizeof params == BOOT_PARAMS_SIZE);
    if (auto s = write_words(BOOT_PARAMS, params); !s)
        return s;

    // The stub enters the image through the iretq that returns from traps,
    // so stopped there the image's first state is a frame like a trap's:
    // the general registers cleared, rip, rsp and flags on the stack.
    for (uint64_t address : {BOOT_TRAP_ENTRY, BOOT_FAULT_ENTRY, BOOT_TRAP_RETURN})
        if (auto s = remote_.insert_breakpoint(address); !s)
            return s;
    if (auto s = remote_.resume(); !s)
        return s;
    auto waited = remote_.wait_stop(Clock::now() + reply_timeout);
    if (!waited)
        return waited.error();
    if (waited.value().outcome != gdb::StopWait::Outcome::stopped)
        return Error{"the boot stub did not reach the image's entry"};
    if (auto s = remote_.remove_breakpoint(BOOT_TRAP_RETURN); !s)
        return s;
    auto where = inspect();
    if (!where)
        return where.error();
    if (file_.get(*cpu_.rip) != BOOT_TRAP_RETURN) {
        // The stub faulted on the way: bad parameters, or a processor
        // without what it needs.
        if (where.value() == Where::fault) {
            auto fault = fault_stop(false);
            return Error{fault && fault.value() ? fault.value()->detail : "the boot stub failed"};
        }
        return Error{"the boot stub stopped at " + hex(file_.get(*cpu_.rip))};
    }
    const uint64_t rsp = file_.get(*cpu_.gpr[rsp_index]);
    auto frame = read_words(rsp, trap_frame::words);
    if (!frame)
        return frame.error();
    return take_frame(rsp, frame.value().data(), 0, false);
}

Result<AddressSpace> plan_address_space(const ElfImage &image)
{
    AddressSpace space;
    space.map(BOOT_BASE, BOOT_LIMIT, PageAccess{false, true, true});
    space.map(BOOT_SCRATCH, BOOT_SCRATCH_END, PageAccess{false, true, false});
    for (const LoadSegment &segment : image.segments()) {
        const uint64_t begin = segment.address, end = segment.address + segment.memory_size;
        if (begin < image_floor || end > guest_ram || end < begin)
            return Error{image.path().string() + ": the segment at " + hex(begin) +
                         " lies outside the memory the QEMU machine gives images (" +
                         hex(image_floor) + " to " + hex(guest_ram) + ")"};
        if (begin < user_stack_top + page_size && end + page_size > user_stack_base)
            return Error{image.path().string() + ": the segment at " + hex(begin) +
                         " overlaps the QEMU machine's user stack (" + hex(user_stack_base) +
                         " to " + hex(user_stack_top) + ")"};
        space.map(begin, end, PageAccess{true, segment.writable, segment.executable});
    }
    space.map(user_stack_base, user_stack_top, PageAccess{true, true, false});
    return space;
}

Result<Launch> launch(const std::filesystem::path &qemu, const std::filesystem::path &stub,
                      const std::optional<std::filesystem::path> &firmware,
                      QemuOptions::Accel accel)
{
    auto dir = TempDir::create();
    if (!dir)
        return dir.error();
    const auto socket = dir->path() / "gdb.sock";
    const auto log = dir->path() / "qemu.log";
    UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log_fd)
        return Error{log.string() + ": " + std::strerror(errno)};

    std::vector<std::string> arguments = {
        qemu.string(), "-nographic", "-no-reboot", "-S",     "-display", "none", "-serial",
        "none",        "-monitor",   "none",       "-nodefaults", "-m",  "64M"};
    if (accel == QemuOptions::Accel::kvm)
        arguments.insert(arguments.end(), {"-accel", "kvm", "-cpu", "host"});
    else
        // The default translation cache reserves 1 GiB; this guest's code is a page.
        arguments.insert(arguments.end(), {"-accel", "tcg,tb-size=32"});
    if (firmware)
        arguments.insert(arguments.end(), {"-bios", firmware->string()});
    arguments.insert(arguments.end(), {"-kernel", stub.string(), "-gdb",
                                       "unix:" + socket.string() + ",server=on,wait=off"});

    auto process = QemuProcess::spawn(qemu.string(), arguments, log_fd.get());
    if (!process)
        return process.error();

    const auto give_up_at = gdb::Clock::now() + socket_timeout;
    for (;;) {
        if (auto ended = process->ended()) {
            std::string why = last_line(log);
            return Error{"QEMU did not start (" + *ended + ")" + (why.empty() ? "" : ": " + why)};
        }
        auto connected = gdb::Remote::connect_unix(socket);
        if (connected) {
            auto remote = gdb::Remote::open(std::move(connected.value()),
                                            gdb::RemoteOptions{reply_timeout, "QEMU's gdbstub"});
            if (!remote)
                return remote.error();
            return Launch{std::move(dir.value()), std::move(process.value()),
                          std::move(remote.value()), accel};
        }
        if (gdb::Clock::now() >= give_up_at)
            return Error{"QEMU's gdbstub did not come up within " +
                         std::to_string(socket_timeout.count()) + " s"};
        std::this_thread::sleep_for(2ms);
    }
}

// Powers the machine on and runs the firmware up to the stub's first
// instruction, where guest memory is ready to take the image.
gdb::Status boot(Launch &launch, const std::filesystem::path &stub)
{
    gdb::Remote &remote = launch.remote;
    if (auto s = remote.insert_breakpoint(BOOT_ENTRY); !s)
        return s;
    if (auto s = remote.resume(); !s)
        return s;
    auto waited = remote.wait_stop(gdb::Clock::now() + boot_timeout);
    if (!waited)
        return waited.error();
    if (waited.value().outcome != gdb::StopWait::Outcome::stopped)
        return Error{"QEMU did not reach the boot stub within " +
                     std::to_string(boot_timeout.count()) + " s"};
    if (!gdb::is_stop_reply(waited.value().reply) || waited.value().reply[0] == 'W' ||
        waited.value().reply[0] == 'X')
        return Error{"QEMU ended before the boot stub ran"};
    uint32_t signature = 0;
    auto got = remote.read_memory(BOOT_SIGNATURE_ADDRESS,
                                  std::as_writable_bytes(std::span(&signature, 1)));
    if (!got)
        return got.error();
    if (got.value() != sizeof signature || signature != BOOT_SIGNATURE)
        return Error{stub.string() + " is not the boot stub this hostkernel was built with"};
    return remote.remove_breakpoint(BOOT_ENTRY);
}

}  // namespace

KvmSupport kvm_support()
{
    UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
    if (!kvm)
        return KvmSupport::none;
    std::error_code error;
    if (std::filesystem::exists("/sys/module/kvm_pvm", error))
        return KvmSupport::pvm;
    return KvmSupport::hardware;
}

Result<std::unique_ptr<Machine>> start_qemu_machine(const ElfImage &image,
                                                    const QemuOptions &options)
{
    auto qemu = find_program(options.qemu_binary);
    if (!qemu)
        return Error{options.qemu_binary + " not found: install Debian's qemu-system-x86"};
    auto stub = find_boot_stub(options);
    if (!stub)
        return stub.error();
    auto space = plan_address_space(image);
    if (!space)
        return space.error();
    auto tables = space->build_page_tables(BOOT_PAGE_TABLES, BOOT_SCRATCH_END);
    if (!tables)
        return tables.error();
    const auto firmware = find_firmware(options, *qemu);

    using Accel = QemuOptions::Accel;
    const KvmSupport support = options.accel == Accel::tcg ? KvmSupport::none : kvm_support();
    const bool kvm = support == KvmSupport::hardware ||
                     (support == KvmSupport::pvm && options.accel == Accel::kvm);
    auto start = [&]() -> Result<Launch> {
        auto first = launch(*qemu, stub.value(), firmware, kvm ? Accel::kvm : Accel::tcg);
        if (first || !kvm || options.accel != Accel::auto_)
            return first;
        return launch(*qemu, stub.value(), firmware, Accel::tcg);
    };
    auto started = start();
    if (!started)
        return started.error();
    if (auto status = boot(started.value(), stub.value()); !status)
        return status.error();
    auto cpu = CpuLayout::find(started->remote);
    if (!cpu)
        return cpu.error();

    const bool stepping = !(started->accel == Accel::kvm && support == KvmSupport::pvm);
    auto machine = std::make_unique<QemuMachine>(std::move(started.value()),
                                                 std::move(space.value()), cpu.value(),
                                                 user_stack_top - 8, stepping);
    if (auto status = machine->enter(image, tables.value()); !status)
        return Error{image.path().string() + ": " + status.error().message};
    return std::unique_ptr<Machine>(std::move(machine));
}

std::optional<QemuOptions::Accel> qemu_accelerator(const Machine &machine)
{
    if (auto *qemu = dynamic_cast<const QemuMachine *>(&machine))
        return qemu->accel();
    return std::nullopt;
}

}  // namespace hostkernel
