#include "machine/native/ptrace_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "common/blocked_signals.h"
#include "common/unique_fd.h"
#include "machine/instruction_names.h"

namespace hostkernel {
namespace {

constexpr uint64_t page_size = 4096;
constexpr uint64_t trap_flag = 0x100;
constexpr int syscall_stop = SIGTRAP | 0x80;

// How long the guest may run without a trap before we look whether it idles,
// and how far that wait backs off while it keeps computing.
constexpr auto first_idle_check = std::chrono::microseconds(200);
constexpr auto last_idle_check = std::chrono::milliseconds(100);
// Instructions stepped in one idle check while looking for a repeated state.
constexpr int idle_steps = 512;

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

Registers from_user(const user_regs_struct &u)
{
    Registers r;
    r.rax = u.rax, r.rbx = u.rbx, r.rcx = u.rcx, r.rdx = u.rdx;
    r.rsi = u.rsi, r.rdi = u.rdi, r.rbp = u.rbp, r.rsp = u.rsp;
    r.r8 = u.r8, r.r9 = u.r9, r.r10 = u.r10, r.r11 = u.r11;
    r.r12 = u.r12, r.r13 = u.r13, r.r14 = u.r14, r.r15 = u.r15;
    r.rip = u.rip, r.rflags = u.eflags;
    return r;
}

void to_user(const Registers &r, user_regs_struct &u)
{
    u.rax = r.rax, u.rbx = r.rbx, u.rcx = r.rcx, u.rdx = r.rdx;
    u.rsi = r.rsi, u.rdi = r.rdi, u.rbp = r.rbp, u.rsp = r.rsp;
    u.r8 = r.r8, u.r9 = r.r9, u.r10 = r.r10, u.r11 = r.r11;
    u.r12 = r.r12, u.r13 = r.r13, u.r14 = r.r14, u.r15 = r.r15;
    u.rip = r.rip, u.eflags = r.rflags;
}

// The whole user-visible processor state that a spinning loop must repeat.
bool same_state(const user_regs_struct &a, const user_regs_struct &b)
{
    user_regs_struct x = a, y = b;
    x.eflags &= ~trap_flag, y.eflags &= ~trap_flag;
    x.orig_rax = y.orig_rax = 0;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// The guest's memory through process_vm_readv/writev, which honour its page
// permissions: writing its read-only code fails as it would for a kernel.
class ProcessMemory final : public GuestMemory {
public:
    explicit ProcessMemory(pid_t pid) : pid_(pid) {}

    size_t read(uint64_t address, std::span<std::byte> out) override
    {
        return transfer(address, out.data(), out.size(), false);
    }

    size_t write(uint64_t address, std::span<const std::byte> in) override
    {
        return transfer(address, const_cast<std::byte *>(in.data()), in.size(), true);
    }

private:
    // Page-sized pieces, so that a fault part-way reports the bytes before it:
    // the calls never split one piece.
    size_t transfer(uint64_t address, std::byte *data, size_t size, bool to_guest)
    {
        size_t done = 0;
        while (done < size) {
            iovec local[64], remote[64];
            int pieces = 0;
            size_t batch = 0;
            while (pieces < 64 && done + batch < size) {
                uint64_t at = address + done + batch;
                if (at < address)  // wrapped past the top of the address space
                    break;
                size_t piece = std::min<uint64_t>(size - done - batch, page_size - at % page_size);
                local[pieces] = {data + done + batch, piece};
                remote[pieces] = {reinterpret_cast<void *>(at), piece};
                ++pieces;
                batch += piece;
            }
            if (pieces == 0)
                break;
            ssize_t n = to_guest ? process_vm_writev(pid_, local, pieces, remote, pieces, 0)
                                 : process_vm_readv(pid_, local, pieces, remote, pieces, 0);
            if (n <= 0)
                break;
            done += size_t(n);
            if (size_t(n) < batch)
                break;
        }
        return done;
    }

    pid_t pid_;
};

struct Mapping {
    uint64_t start = 0, end = 0;
    std::string permissions;
};

std::vector<Mapping> read_mappings(pid_t pid)
{
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s", &m.start, &m.end, perms) == 3) {
            m.permissions = perms;
            mappings.push_back(m);
        }
    }
    return mappings;
}

class PtraceMachine final : public Machine {
public:
    PtraceMachine(pid_t pid, uint64_t entry_rsp)
        : pid_(pid), entry_rsp_(entry_rsp), memory_(pid)
    {
    }

    ~PtraceMachine() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            while (waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
            }
        }
    }

    static Result<std::unique_ptr<Machine>> start(const ElfImage &image,
                                                  const NativeOptions &options);

    Stop resume(Clock::time_point deadline) override;

    Registers registers() override { return from_user(regs_); }

    void set_registers(const Registers &registers) override
    {
        to_user(registers, regs_);
        regs_dirty_ = true;
    }

    GuestMemory &memory() override { return memory_; }

    int service_number_bits() const override { return 32; }

private:
    enum class Wait { stopped, timed_out, interrupted };

    Wait wait_for_stop(Clock::time_point until, int &status);
    bool load_registers();
    bool store_registers();
    Stop classify(int status);
    Stop fault_stop(int signal);
    Stop syscall_instruction_stop();
    std::optional<Stop> check_idle();
    std::optional<std::vector<std::byte>> snapshot_writable_memory();
    Stop vanished(int status);
    Stop stop_now(StopKind kind, std::string detail);
    std::vector<uint8_t> code_at(uint64_t address, size_t size);

    pid_t pid_;
    uint64_t entry_rsp_;
    ProcessMemory memory_;
    BlockedSignals signals_{SIGCHLD, SIGINT, SIGTERM, SIGHUP};
    user_regs_struct regs_{};
    bool regs_dirty_ = false;
    bool interrupt_pending_ = false;
    // Trap sites already seen to be int 0x80: the guest cannot write its code.
    std::unordered_set<uint64_t> int80_sites_;
    std::chrono::nanoseconds idle_wait_ = first_idle_check;
};

Result<std::unique_ptr<Machine>> PtraceMachine::start(const ElfImage &image,
                                                      const NativeOptions &options)
{
    const std::string path = image.path().string();
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) < 0)
        return Error{std::string("pipe: ") + std::strerror(errno)};
    UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);

    if (options.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*options.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) < 0)
            return Error{"cannot pin to CPU " + std::to_string(*options.cpu) + ": " +
                         std::strerror(errno)};
    }

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::string name = image.path().filename().string();
    char *argv[] = {name.data(), nullptr};
    char *envp[] = {nullptr};

    pid_t pid = fork();
    if (pid < 0)
        return Error{std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Ctrl-C belongs to hostkernel, which stops the guest itself.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            raise(SIGSTOP);
            execve(path.c_str(), argv, envp);
        }
        int error = errno;
        (void)!::write(exec_pipe[1], &error, sizeof error);
        _exit(127);
    }
    exec_write.reset();

    auto machine = std::make_unique<PtraceMachine>(pid, 0);
    int status = 0;
    auto give_up = [&](const std::string &why) -> Result<std::unique_ptr<Machine>> {
        return Error{path + ": " + why};
    };

    if (waitpid(pid, &status, __WALL) < 0 || !WIFSTOPPED(status))
        return give_up("the child did not stop before exec");
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC) < 0)
        return give_up(std::string("ptrace: ") + std::strerror(errno));
    if (ptrace(PTRACE_CONT, pid, nullptr, nullptr) < 0)
        return give_up(std::string("ptrace: ") + std::strerror(errno));
    if (waitpid(pid, &status, __WALL) < 0)
        return give_up(std::string("waitpid: ") + std::strerror(errno));
    if (!WIFSTOPPED(status) || status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
        int error = 0;
        if (::read(exec_read.get(), &error, sizeof error) == sizeof error)
            return give_up(std::string("cannot execute: ") + std::strerror(error));
        return give_up("the image did not start");
    }

    // main is entered as a called function would be: all registers zero,
    // rsp one word below a 16-byte boundary, a return address of 0 on top.
    if (!machine->load_registers())
        return give_up(std::string("ptrace: ") + std::strerror(errno));
    user_regs_struct start = machine->regs_;
    uint64_t rsp = ((start.rsp - 64) & ~uint64_t(15)) - 8;
    user_regs_struct entry{};
    entry.rip = image.entry();
    entry.rsp = rsp;
    entry.eflags = start.eflags;
    entry.cs = start.cs, entry.ss = start.ss;
    entry.ds = start.ds, entry.es = start.es, entry.fs = start.fs, entry.gs = start.gs;
    machine->regs_ = entry;
    machine->regs_dirty_ = true;
    machine->entry_rsp_ = rsp;
    const uint64_t zero = 0;
    if (machine->memory_.write(rsp, std::as_bytes(std::span(&zero, 1))) != sizeof zero)
        return give_up("cannot set up the stack");
    return std::unique_ptr<Machine>(std::move(machine));
}

bool PtraceMachine::load_registers()
{
    return ptrace(PTRACE_GETREGS, pid_, nullptr, &regs_) == 0;
}

bool PtraceMachine::store_registers()
{
    if (!regs_dirty_)
        return true;
    regs_dirty_ = false;
    return ptrace(PTRACE_SETREGS, pid_, nullptr, &regs_) == 0;
}

PtraceMachine::Wait PtraceMachine::wait_for_stop(Clock::time_point until, int &status)
{
    for (;;) {
        pid_t got = waitpid(pid_, &status, WNOHANG | __WALL);
        if (got == pid_)
            return Wait::stopped;
        auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return Wait::timed_out;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        int signal = sigtimedwait(&signals_.set(), nullptr, &timeout);
        if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP)
            return Wait::interrupted;
        // SIGCHLD, a timeout or EINTR: look again.
    }
}

Stop PtraceMachine::resume(Clock::time_point deadline)
{
    idle_wait_ = first_idle_check;
    for (;;) {
        if (!store_registers())
            return vanished(0);
        if (ptrace(PTRACE_SYSEMU, pid_, nullptr, nullptr) < 0)
            return vanished(0);

        int status = 0;
        for (;;) {
            auto idle_at = Clock::now() + idle_wait_;
            Wait wait = wait_for_stop(std::min(deadline, idle_at), status);
            if (wait == Wait::stopped)
                break;
            if (wait == Wait::interrupted)
                return stop_now(StopKind::interrupted, "interrupted by a signal");
            if (Clock::now() >= deadline)
                return stop_now(StopKind::timeout, "still running at the deadline");
            // Quiet for a while: stop it and look whether it spins.
            if (!interrupt_pending_) {
                interrupt_pending_ = true;
                kill(pid_, SIGSTOP);
            }
        }

        if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP && interrupt_pending_) {
            interrupt_pending_ = false;
            if (!load_registers())
                return vanished(0);
            if (auto stop = check_idle())
                return *stop;
            idle_wait_ = std::min<std::chrono::nanoseconds>(idle_wait_ * 2, last_idle_check);
            continue;
        }
        return classify(status);
    }
}

Stop PtraceMachine::classify(int status)
{
    if (!WIFSTOPPED(status))
        return vanished(status);
    const int signal = WSTOPSIG(status);
    if (!load_registers())
        return vanished(0);
    if (signal == syscall_stop) {
        if (!int80_sites_.contains(regs_.rip)) {
            auto code = code_at(regs_.rip - 2, 2);
            if (code.size() != 2 || code[0] != 0xcd || code[1] != 0x80)
                return syscall_instruction_stop();
            int80_sites_.insert(regs_.rip);
        }
        Stop stop{StopKind::trap, from_user(regs_), ""};
        // Linux hands a tracer only the low 32 bits of an int 0x80 number.
        stop.registers.rax = regs_.orig_rax & 0xffffffff;
        return stop;
    }
    return fault_stop(signal);
}

Stop PtraceMachine::syscall_instruction_stop()
{
    uint64_t at = regs_.rip - 2;
    auto code = code_at(at, 2);
    std::string name = forbidden_instruction_name(code);
    if (name.empty())
        name = "system call instruction";
    user_regs_struct shown = regs_;
    shown.rip = at;
    shown.rax = regs_.orig_rax;
    Stop stop{StopKind::forbidden_instruction, from_user(shown),
              name + ": requests reach the kernel only through int 0x80"};
    return stop;
}

Stop PtraceMachine::fault_stop(int signal)
{
    siginfo_t info{};
    ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info);
    const uint64_t rip = regs_.rip;
    const uint64_t address = reinterpret_cast<uint64_t>(info.si_addr);
    Stop stop{StopKind::fault, from_user(regs_), ""};

    if (signal == SIGSEGV && rip == 0 && regs_.rsp == entry_rsp_ + 8) {
        stop.kind = StopKind::returned;
        stop.detail = "with " + std::to_string(int64_t(regs_.rax)) +
                      " in rax; the kernel never expects main to return";
        return stop;
    }

    auto code = code_at(rip, 16);
    std::string bytes = code.empty() ? "unreadable" : hex_bytes(code);
    switch (signal) {
    case SIGSEGV: {
        if (info.si_code == SI_KERNEL) {
            std::string name = forbidden_instruction_name(code);
            if (!name.empty()) {
                stop.kind = StopKind::forbidden_instruction;
                stop.detail = "privileged instruction " + name;
            } else {
                stop.detail = "general protection fault (bytes " + bytes + ")";
            }
            return stop;
        }
        // siginfo does not carry the access; the page's permissions mostly tell it.
        std::string access = address == rip ? "executing" : "accessing";
        std::string why = "not mapped";
        for (const Mapping &m : read_mappings(pid_)) {
            if (address < m.start || address >= m.end)
                continue;
            const bool readable = m.permissions[0] == 'r', writable = m.permissions[1] == 'w';
            if (access == "executing")
                why = "page is not executable";
            else if (readable && !writable)
                access = "writing", why = "page is read-only";
            else
                why = "page permissions " + m.permissions;
        }
        stop.detail = "page fault " + access + " " + hex(address) + " (" + why + ")";
        return stop;
    }
    case SIGILL: {
        std::string name = forbidden_instruction_name(code);
        if (!name.empty()) {
            stop.kind = StopKind::forbidden_instruction;
            stop.detail = name + ": not allowed in user mode";
        } else {
            stop.detail = "invalid opcode (bytes " + bytes + ")";
        }
        return stop;
    }
    case SIGFPE:
        stop.detail = "divide error";
        return stop;
    case SIGBUS:
        stop.detail = "bus error accessing " + hex(address);
        return stop;
    case SIGTRAP:
        stop.detail = "breakpoint trap";
        return stop;
    default:
        stop.kind = StopKind::vanished;
        stop.detail = std::string("the guest received signal ") + sigabbrev_np(signal) +
                      " from outside";
        return stop;
    }
}

std::optional<Stop> PtraceMachine::check_idle()
{
    // A loop whose registers and writable memory come back to the same state
    // with no trap between runs for ever: nothing outside it changes them.
    const user_regs_struct start = regs_;
    user_fpregs_struct start_fp{};
    ptrace(PTRACE_GETFPREGS, pid_, nullptr, &start_fp);
    auto start_memory = snapshot_writable_memory();
    if (!start_memory)
        return std::nullopt;

    for (int step = 0; step < idle_steps; ++step) {
        if (ptrace(PTRACE_SYSEMU_SINGLESTEP, pid_, nullptr, nullptr) < 0)
            return vanished(0);
        int status;
        if (waitpid(pid_, &status, __WALL) < 0)
            return vanished(0);
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
            return classify(status);
        if (!load_registers())
            return vanished(0);
        if (!same_state(regs_, start))
            continue;
        user_fpregs_struct fp{};
        ptrace(PTRACE_GETFPREGS, pid_, nullptr, &fp);
        if (std::memcmp(&fp, &start_fp, sizeof fp) != 0 || snapshot_writable_memory() != start_memory)
            return std::nullopt;
        Stop stop{StopKind::idle, from_user(regs_), ""};
        stop.detail = "spinning";
        return stop;
    }
    return std::nullopt;
}

std::optional<std::vector<std::byte>> PtraceMachine::snapshot_writable_memory()
{
    std::vector<std::byte> snapshot;
    for (const Mapping &m : read_mappings(pid_)) {
        if (m.permissions.size() < 2 || m.permissions[1] != 'w')
            continue;
        size_t at = snapshot.size();
        snapshot.resize(at + (m.end - m.start));
        std::span<std::byte> out(snapshot.data() + at, m.end - m.start);
        if (memory_.read(m.start, out) != out.size())
            return std::nullopt;
    }
    return snapshot;
}

std::vector<uint8_t> PtraceMachine::code_at(uint64_t address, size_t size)
{
    std::vector<uint8_t> code(size);
    size_t got = memory_.read(address, std::as_writable_bytes(std::span(code)));
    code.resize(got);
    return code;
}

Stop PtraceMachine::stop_now(StopKind kind, std::string detail)
{
    // Take the guest out of the running state so its registers can be shown.
    if (!interrupt_pending_)
        kill(pid_, SIGSTOP);
    interrupt_pending_ = false;
    int status;
    Stop stop{kind, from_user(regs_), std::move(detail)};
    if (waitpid(pid_, &status, __WALL) == pid_ && WIFSTOPPED(status) && load_registers())
        stop.registers = from_user(regs_);
    return stop;
}

Stop PtraceMachine::vanished(int status)
{
    Stop stop{StopKind::vanished, from_user(regs_), "the guest process ended"};
    if (WIFSIGNALED(status))
        stop.detail = std::string("the guest was killed by ") + sigabbrev_np(WTERMSIG(status));
    else if (WIFEXITED(status))
        stop.detail = "the guest exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status) || WIFEXITED(status))
        pid_ = -1;
    return stop;
}

}  // namespace

Result<std::unique_ptr<Machine>> start_native_machine(const ElfImage &image,
                                                      const NativeOptions &options)
{
    return PtraceMachine::start(image, options);
}

}  // namespace hostkernel
