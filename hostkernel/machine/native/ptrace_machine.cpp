#include "machine/native/ptrace_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
// The watch's own time slice: on a machine with one CPU it shares it with a
// guest that spins, and waking to stop that guest must preempt it.
constexpr uint64_t watch_slice_ns = 100'000;

// struct sched_attr of sched_setattr(2), which glibc 2.36 does not declare.
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
    uint32_t sched_util_min, sched_util_max;
};

// For the calling thread; best effort: where the kernel has no custom
// slices, nothing changes.
void shorten_own_slice()
{
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) < 0 ||
        attr.sched_policy != SCHED_OTHER)
        return;
    attr.size = sizeof attr;
    attr.sched_flags = 0;
    attr.sched_runtime = watch_slice_ns;
    syscall(SYS_sched_setattr, 0, &attr, 0);
}

int64_t nanoseconds(Machine::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Stops the guest when it has run too long without a trap (time for an idle
// check), at the deadline, and when SIGINT, SIGTERM or SIGHUP arrive: it sends
// the guest SIGSTOP, and that stop wakes the loop. So the loop waits for each
// stop with one blocking waitpid and arms no timer per trap (an hrtimer set
// and cancelled per wait cost a third of a trap here, in a VM).
//
// The watch is a thread of its own, on another CPU where there is one: the
// loop's CPU is the guest's, and a tracer woken there while the guest spins
// may wait for the scheduler's next tick (milliseconds) before it runs. The
// watch takes the three signals (blocked everywhere) with sigtimedwait.
//
// The SIGSTOP may only reach the guest while the loop is waiting for it to
// stop, never while an idle check steps it: the loop marks that phase, and
// the watch decides and sends under the same lock.
class RunWatch {
public:
    RunWatch() = default;
    RunWatch(const RunWatch &) = delete;
    RunWatch &operator=(const RunWatch &) = delete;

    // The thread is not joined: it holds its own share of the state and ends
    // as soon as it wakes.
    ~RunWatch()
    {
        if (!state_)
            return;
        int taken;
        {
            std::lock_guard lock(state_->mutex);
            state_->quit = true;
            state_->running = false;
            taken = std::exchange(state_->interrupted, 0);
            nudge();
        }
        // A signal the watch took but no stop reported is given back, as a
        // blocked one would have stayed pending.
        if (taken != 0)
            raise(taken);
    }

    // Runs the watch on `cpus` (none: wherever the caller may run).
    bool start(pid_t pid, const cpu_set_t *cpus)
    {
        state_ = std::make_shared<State>();
        state_->pid = pid;
        if (cpus)
            state_->cpus = *cpus;
        std::lock_guard lock(state_->mutex);
        return spawn();
    }

    // The guest is about to run, to be stopped at `due_ns` (an idle check or
    // the deadline) unless it stops first. False if no thread can watch it.
    bool running_until(int64_t due_ns)
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->alive && !spawn())
            return false;
        state_->running = true;
        state_->parked = false;
        state_->due_ns = due_ns;
        if (due_ns < state_->sleeping_until_ns)
            nudge();
        return true;
    }

    void stopped()
    {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
    }

    // The run is over. The thread ends now rather than when the process
    // does: the process's exit would otherwise wait for it to be woken on
    // its CPU. A run that resumes after all starts another.
    void park()
    {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        state_->parked = true;
        nudge();
    }

    // Whether the watch sent the SIGSTOP of this stop; it is then consumed.
    bool take_requested_stop()
    {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->stop_sent, false);
    }

    bool take_interrupt()
    {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->interrupted, 0) != 0;
    }

private:
    struct State {
        pid_t pid = -1;
        std::optional<cpu_set_t> cpus;
        std::mutex mutex;
        bool alive = false;      // a thread serves this state
        pid_t thread_id = 0;     // its id, once it runs
        bool quit = false;
        bool running = false;    // between PTRACE_SYSEMU and the stop the loop waits for
        bool parked = false;     // the run is over
        bool stop_sent = false;  // a SIGSTOP is on its way; its stop is not yet seen
        int interrupted = 0;     // SIGINT, SIGTERM or SIGHUP, taken and not yet reported
        int64_t due_ns = 0;
        int64_t sleeping_until_ns = INT64_MAX;
    };

    // With the lock held, so that the thread cannot end (and its id be
    // taken) meanwhile.
    void nudge()
    {
        if (state_->alive && state_->thread_id != 0)
            tgkill(getpid(), state_->thread_id, SIGRTMIN);
    }

    // With the lock held.
    bool spawn()
    {
        sigset_t all, previous;
        sigfillset(&all);
        // The thread starts with every signal blocked: the process's other
        // signals go to the loop's thread as before, these three to its wait.
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([state = state_] { watch(*state); }).detach();
            state_->alive = true;
            state_->thread_id = 0;
            state_->sleeping_until_ns = INT64_MAX;
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return state_->alive;
    }

    static void watch(State &state)
    {
        if (state.cpus)
            sched_setaffinity(0, sizeof *state.cpus, &*state.cpus);
        shorten_own_slice();
        // The default slack lets each wait run up to 50 us late.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        sigset_t wanted;
        sigemptyset(&wanted);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGRTMIN})
            sigaddset(&wanted, signal);

        std::unique_lock lock(state.mutex);
        state.thread_id = pid_t(gettid());
        for (;;) {
            if (state.quit || state.parked) {
                // The three signals stay pending in the loop's thread, for
                // a later watch or for the process once the machine is gone.
                state.alive = false;
                return;
            }
            const int64_t now = monotonic_ns();
            const bool due = state.interrupted != 0 || now >= state.due_ns;
            if (state.running && !state.stop_sent && due) {
                state.stop_sent = true;
                kill(state.pid, SIGSTOP);
            }
            // Stopped between two traps, the guest runs again with a due
            // time no earlier than a first idle check from now.
            const int64_t until =
                state.running && !state.stop_sent ? state.due_ns : now + first_idle_check_ns;
            state.sleeping_until_ns = until;
            lock.unlock();
            const int64_t left = std::max<int64_t>(until - now, 0);
            const timespec timeout{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            const int signal = sigtimedwait(&wanted, nullptr, &timeout);
            lock.lock();
            if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
                if (!state.quit)
                    state.interrupted = signal;
                else
                    kill(getpid(), signal);  // taken after the machine went
            }
        }
    }

    static constexpr int64_t first_idle_check_ns =
        std::chrono::nanoseconds(first_idle_check).count();

    std::shared_ptr<State> state_;
};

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

// Memory for a snapshot of the guest's writable memory, kept from one idle
// check to the next and populated when mapped: faulting a fresh buffer in page
// by page cost more than the rest of a check.
class SnapshotBuffer {
public:
    SnapshotBuffer() = default;
    SnapshotBuffer(const SnapshotBuffer &) = delete;
    SnapshotBuffer &operator=(const SnapshotBuffer &) = delete;
    ~SnapshotBuffer() { release(); }

    const std::byte *data() const { return data_; }

    // Room for `size` bytes, or null.
    std::byte *reserve(size_t size)
    {
        if (size <= capacity_)
            return data_;
        release();
        const size_t capacity = (size + page_size - 1) / page_size * page_size;
        void *data = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (data == MAP_FAILED)
            return nullptr;
        data_ = static_cast<std::byte *>(data);
        capacity_ = capacity;
        return data_;
    }

private:
    void release()
    {
        if (data_)
            munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

    std::byte *data_ = nullptr;
    size_t capacity_ = 0;
};

struct ChildStart {
    const char *path;
    char **argv, **envp;
    int error_fd;
};

// The child's side of the start, on a stack of the parent's, in the parent's
// memory: system calls only, nothing that allocates or takes a lock.
int start_child(void *arg)
{
    const auto &child = *static_cast<const ChildStart *>(arg);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Ctrl-C belongs to hostkernel, which stops the guest itself.
    setpgid(0, 0);
    // A handler of the parent's would run here on the parent's memory; the
    // guest starts with every disposition at its default anyway.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action;
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            action.sa_handler != SIG_IGN) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(signal, &action, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
        execve(child.path, child.argv, child.envp);
    int error = errno;
    (void)!::write(child.error_fd, &error, sizeof error);
    _exit(127);
}

struct Mapping {
    uint64_t start = 0, end = 0;
    std::string permissions;
    bool anonymous = false;  // no file behind it: untouched pages hold zeros
};

std::vector<Mapping> read_mappings(pid_t pid)
{
    // Plain reads: a file stream would set up the C++ locale in the middle
    // of the first idle check.
    std::vector<Mapping> mappings;
    const std::string path = "/proc/" + std::to_string(pid) + "/maps";
    UniqueFd maps(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!maps)
        return mappings;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(maps.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        text.append(buffer, size_t(std::max<ssize_t>(n, 0)));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        Mapping m;
        char perms[8] = {};
        uint64_t inode = 1;
        const int fields = std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %*x %*s %" SCNu64,
                                       &m.start, &m.end, perms, &inode);
        if (fields >= 3) {
            m.permissions = perms;
            m.anonymous = fields == 4 && inode == 0;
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
        // No SIGSTOP for a process that is about to go (and its pid with it).
        watch_.park();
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
    bool load_registers();
    bool store_registers();
    Stop classify(int status);
    Stop fault_stop(int signal);
    Stop syscall_instruction_stop();
    std::optional<Stop> check_idle();
    std::vector<Mapping> writable_mappings(size_t &pages);
    std::vector<bool> pages_in_use(const std::vector<Mapping> &writable, size_t pages);
    bool snapshot_writable_memory();
    bool writable_memory_unchanged();
    Stop vanished(int status);
    Stop ended(Stop stop);
    std::vector<uint8_t> code_at(uint64_t address, size_t size);

    pid_t pid_;
    uint64_t entry_rsp_;
    ProcessMemory memory_;
    BlockedSignals signals_{SIGCHLD, SIGINT, SIGTERM, SIGHUP};
    // Declared after signals_, so gone first: a signal it took and gives
    // back must find them still blocked.
    RunWatch watch_;
    user_regs_struct regs_{};
    bool regs_dirty_ = false;
    // Trap sites already seen to be int 0x80: the guest cannot write its code.
    std::unordered_set<uint64_t> int80_sites_;
    std::chrono::nanoseconds idle_wait_ = first_idle_check;
    // The idle check's snapshot of writable memory: which pages of it were
    // read (the others held zeros), and their bytes in order.
    std::vector<bool> snapshot_pages_;
    SnapshotBuffer snapshot_;
    UniqueFd pagemap_;
};

Result<std::unique_ptr<Machine>> PtraceMachine::start(const ElfImage &image,
                                                      const NativeOptions &options)
{
    const std::string path = image.path().string();
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) < 0)
        return Error{std::string("pipe: ") + std::strerror(errno)};
    UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);

    // Tracer and guest take turns, never run at once: on one CPU each hand-over
    // is a switch on that core instead of a wake-up of another (dearer still
    // in a VM, where an idle CPU has to be woken by the host).
    cpu_set_t allowed;
    const bool know_allowed = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    const int cpu = options.cpu ? *options.cpu : sched_getcpu();
    bool pinned = false;
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pinned = sched_setaffinity(0, sizeof set, &set) == 0;
        if (!pinned && options.cpu)
            return Error{"cannot pin to CPU " + std::to_string(cpu) + ": " +
                         std::strerror(errno)};
    }
    // The watch goes anywhere else it may.
    cpu_set_t elsewhere;
    CPU_ZERO(&elsewhere);
    if (know_allowed && pinned) {
        elsewhere = allowed;
        if (cpu < CPU_SETSIZE)
            CPU_CLR(cpu, &elsewhere);
    }
    const cpu_set_t *watch_cpus = CPU_COUNT(&elsewhere) > 0 ? &elsewhere : nullptr;

    // Everything the child needs is prepared before the clone: after it, only
    // system calls.
    std::string name = image.path().filename().string();
    char *argv[] = {name.data(), nullptr};
    char *envp[] = {nullptr};
    ChildStart child{path.c_str(), argv, envp, exec_pipe[1]};
    // The child borrows this memory until its execve, and this thread waits
    // for that (CLONE_VFORK): no page tables to copy, and none of the
    // copy-on-write faults a fork leaves this process to pay afterwards.
    alignas(16) std::array<char, 32768> child_stack;
    pid_t pid = clone(start_child, child_stack.data() + child_stack.size(),
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    if (pid < 0)
        return Error{std::string("clone: ") + std::strerror(errno)};
    exec_write.reset();

    auto machine = std::make_unique<PtraceMachine>(pid, 0);
    int status = 0;
    auto give_up = [&](const std::string &why) -> Result<std::unique_ptr<Machine>> {
        return Error{path + ": " + why};
    };
    if (!machine->watch_.start(pid, watch_cpus))
        return give_up("cannot start the thread that watches the guest");

    // A child traced since before its execve stops with SIGTRAP after it.
    if (waitpid(pid, &status, __WALL) < 0)
        return give_up(std::string("waitpid: ") + std::strerror(errno));
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
        int error = 0;
        if (::read(exec_read.get(), &error, sizeof error) == sizeof error)
            return give_up(std::string("cannot execute: ") + std::strerror(error));
        return give_up("the image did not start");
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC) < 0)
        return give_up(std::string("ptrace: ") + std::strerror(errno));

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

Stop PtraceMachine::resume(Clock::time_point deadline)
{
    idle_wait_ = first_idle_check;
    for (;;) {
        if (!store_registers())
            return ended(vanished(0));
        if (!watch_.running_until(nanoseconds(std::min(deadline, Clock::now() + idle_wait_))))
            return ended(Stop{StopKind::vanished, from_user(regs_),
                              "cannot start the thread that watches the guest"});
        if (ptrace(PTRACE_SYSEMU, pid_, nullptr, nullptr) < 0)
            return ended(vanished(0));
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid_, &status, __WALL)) < 0 && errno == EINTR) {
        }
        watch_.stopped();
        if (got != pid_)
            return ended(vanished(0));

        if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP && watch_.take_requested_stop()) {
            if (!load_registers())
                return ended(vanished(0));
            if (watch_.take_interrupt())
                return ended(
                    Stop{StopKind::interrupted, from_user(regs_), "interrupted by a signal"});
            if (Clock::now() >= deadline)
                return ended(
                    Stop{StopKind::timeout, from_user(regs_), "still running at the deadline"});
            if (auto stop = check_idle())
                return stop->kind == StopKind::trap ? *stop : ended(std::move(*stop));
            idle_wait_ = std::min<std::chrono::nanoseconds>(idle_wait_ * 2, last_idle_check);
            continue;
        }
        Stop stop = classify(status);
        return stop.kind == StopKind::trap ? stop : ended(std::move(stop));
    }
}

Stop PtraceMachine::ended(Stop stop)
{
    watch_.park();
    return stop;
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
    if (!snapshot_writable_memory())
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
        if (std::memcmp(&fp, &start_fp, sizeof fp) != 0)
            return std::nullopt;
        if (!writable_memory_unchanged())
            return std::nullopt;
        Stop stop{StopKind::idle, from_user(regs_), ""};
        stop.detail = "spinning";
        return stop;
    }
    return std::nullopt;
}

std::vector<Mapping> PtraceMachine::writable_mappings(size_t &pages)
{
    std::vector<Mapping> writable;
    pages = 0;
    for (Mapping &m : read_mappings(pid_)) {
        if (m.permissions.size() < 2 || m.permissions[1] != 'w')
            continue;
        pages += (m.end - m.start) / page_size;
        writable.push_back(std::move(m));
    }
    return writable;
}

std::vector<bool> PtraceMachine::pages_in_use(const std::vector<Mapping> &writable, size_t pages)
{
    // A page of an anonymous mapping that was never touched (neither present
    // nor swapped out) reads as zeros: no need to copy it. Most of the stack
    // is such pages. Where the page map cannot be read, every page counts.
    constexpr uint64_t present = uint64_t(1) << 63, swapped = uint64_t(1) << 62;
    std::vector<bool> in_use(pages, true);
    if (!pagemap_)
        pagemap_ = UniqueFd(
            open(("/proc/" + std::to_string(pid_) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pagemap_)
        return in_use;
    size_t page = 0;
    for (const Mapping &m : writable) {
        const size_t count = (m.end - m.start) / page_size;
        if (m.anonymous) {
            std::vector<uint64_t> entries(count);
            const size_t bytes = count * sizeof(uint64_t);
            if (pread(pagemap_.get(), entries.data(), bytes, off_t(m.start / page_size * 8)) ==
                ssize_t(bytes)) {
                for (size_t i = 0; i < count; ++i)
                    in_use[page + i] = (entries[i] & (present | swapped)) != 0;
            }
        }
        page += count;
    }
    return in_use;
}

bool PtraceMachine::snapshot_writable_memory()
{
    size_t pages;
    const std::vector<Mapping> writable = writable_mappings(pages);
    snapshot_pages_ = pages_in_use(writable, pages);
    const size_t used = size_t(std::ranges::count(snapshot_pages_, true));
    std::byte *data = snapshot_.reserve(used * page_size);
    if (!data && used > 0)
        return false;
    size_t page = 0;
    std::byte *out = data;
    for (const Mapping &m : writable) {
        const size_t count = (m.end - m.start) / page_size;
        // Runs of pages in use, each in one read.
        for (size_t i = 0; i < count;) {
            if (!snapshot_pages_[page + i]) {
                ++i;
                continue;
            }
            size_t run = 1;
            while (i + run < count && snapshot_pages_[page + i + run])
                ++run;
            const size_t bytes = run * page_size;
            if (memory_.read(m.start + i * page_size, std::span(out, bytes)) != bytes)
                return false;
            out += bytes;
            i += run;
        }
        page += count;
    }
    return true;
}

bool PtraceMachine::writable_memory_unchanged()
{
    size_t pages;
    const std::vector<Mapping> writable = writable_mappings(pages);
    if (pages != snapshot_pages_.size())
        return false;
    const std::vector<bool> in_use = pages_in_use(writable, pages);
    static const std::array<std::byte, page_size> zeros{};
    constexpr size_t piece_pages = 16;
    // Not zeroed: only the pages a read fills are touched, and faulted in.
    const auto piece = std::make_unique_for_overwrite<std::byte[]>(piece_pages * page_size);
    const std::byte *stored = snapshot_.data();
    size_t page = 0;
    for (const Mapping &m : writable) {
        const size_t count = (m.end - m.start) / page_size;
        for (size_t i = 0; i < count;) {
            // Pages untouched then and now held zeros both times.
            if (!in_use[page + i] && !snapshot_pages_[page + i]) {
                ++i;
                continue;
            }
            // Pages in use now, read a few at a time; the snapshot's side is
            // its stored bytes, or zeros for a page it did not need to read.
            size_t run = 1;
            if (in_use[page + i])
                while (run < piece_pages && i + run < count && in_use[page + i + run])
                    ++run;
            const size_t bytes = run * page_size;
            if (in_use[page + i] &&
                memory_.read(m.start + i * page_size, std::span(piece.get(), bytes)) != bytes)
                return false;
            for (size_t k = 0; k < run; ++k) {
                const std::byte *before = zeros.data();
                if (snapshot_pages_[page + i + k]) {
                    before = stored;
                    stored += page_size;
                }
                const std::byte *after =
                    in_use[page + i + k] ? piece.get() + k * page_size : zeros.data();
                if (std::memcmp(before, after, page_size) != 0)
                    return false;
            }
            i += run;
        }
        page += count;
    }
    return true;
}

std::vector<uint8_t> PtraceMachine::code_at(uint64_t address, size_t size)
{
    std::vector<uint8_t> code(size);
    size_t got = memory_.read(address, std::as_writable_bytes(std::span(code)));
    code.resize(got);
    return code;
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
