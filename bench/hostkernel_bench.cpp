// Benchmarks of hostkernel against the floors it is judged by: a trap served
// by hostkernel against the host's own int $0x80, a whole run of init.bin
// against starting and reaping the cheapest static process, and peak RSS
// after a thousand and after a million traps. The machines are shared and
// noisy, so the figures that count are the ratios, each measured in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr long many_traps = 1000000;
constexpr long few_traps = 1000;

int runs = 5;
fs::path root;

struct Child {
    double seconds = 0;
    int status = 0;
    long max_rss_kib = 0;
};

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Starts and reaps one process, its output to /dev/null; the time covers
// exactly what a shell would pay for it: spawn to reaped.
Child run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    Child child;
    pid_t pid;
    const double start = now();
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(error));
        std::exit(1);
    }
    rusage usage{};
    while (wait4(pid, &child.status, 0, &usage) < 0 && errno == EINTR) {
    }
    child.seconds = now() - start;
    child.max_rss_kib = usage.ru_maxrss;
    return child;
}

bool idled(benchmark::State &state, const Child &child, const char *what)
{
    // hostkernel leaves with 0 only when the guest reached its idle loop.
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        return true;
    state.SkipWithError((std::string(what) + " did not end idle").c_str());
    return false;
}

// A new directory with a new 333.txt for each run. Overwriting the old file
// instead would make ext4 start writing it back at once (it guards files
// replaced by truncation), and that work took the CPU from the next process
// started, costing it a few hundred microseconds.
fs::path fresh_demo_root()
{
    static long runs = 0;
    const fs::path dir = root / ("run" + std::to_string(runs++));
    fs::create_directory(dir);
    fs::copy_file(DEMO_FILE, dir / "333.txt");
    return dir;
}

// The floor for a trap served by another process: the host kernel's own
// round trip for a call that does nothing (getpid in the 32-bit table).
void raw_int80(benchmark::State &state)
{
    for (auto _ : state) {
        long result = 20;
        // The 64-bit kernel hands back r8-r11 zeroed after int $0x80.
        asm volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
        benchmark::DoNotOptimize(result);
    }
}

// One million cheap traps and one thousand, back to back: the difference of
// the two runs is the cost of the traps alone, without start-up and the
// idle check at the end.
void hostkernel_traps(benchmark::State &state)
{
    for (auto _ : state) {
        Child many = run({HOSTKERNEL, "--root", root, TRAPS_MANY});
        Child few = run({HOSTKERNEL, "--root", root, TRAPS_FEW});
        if (!idled(state, many, "traps_1000000.bin") || !idled(state, few, "traps_1000.bin"))
            return;
        state.SetIterationTime(many.seconds);
        state.counters["ns_per_trap"] =
            (many.seconds - few.seconds) * 1e9 / double(many_traps - few_traps);
        state.counters["rss_1M_KiB"] = double(many.max_rss_kib);
        state.counters["rss_1k_KiB"] = double(few.max_rss_kib);
    }
}

// A whole run of init.bin to its idle loop, with the two no-ops in the same
// iteration, so that all three see the same load on the machine.
void whole_run(benchmark::State &state)
{
    double noop_total = 0, libc_total = 0, init_total = 0;
    fs::path previous;
    for (auto _ : state) {
        const fs::path demo = fresh_demo_root();
        if (!previous.empty())
            fs::remove_all(previous);
        previous = demo;
        Child noop = run({NOOP});
        Child libc = run({NOOP_LIBC});
        Child init = run({HOSTKERNEL, "--root", demo, INIT_BIN});
        if (!idled(state, init, "init.bin"))
            return;
        noop_total += noop.seconds;
        libc_total += libc.seconds;
        init_total += init.seconds;
        state.SetIterationTime(init.seconds);
    }
    const double n = double(state.iterations());
    state.counters["init_us"] = init_total / n * 1e6;
    state.counters["noop_us"] = noop_total / n * 1e6;
    state.counters["libc_us"] = libc_total / n * 1e6;
    state.counters["ratio"] = init_total / noop_total;
    state.counters["ratio_libc"] = init_total / libc_total;
}

// Shows Google Benchmark's own lines and keeps each figure's median (or the
// single run's value with --runs=1) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    struct Figure {
        double seconds = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Figure> figures;

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &r : reports) {
            if (r.error_occurred)
                continue;
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!single && r.aggregate_name != "median")
                continue;
            Figure &f = figures[r.run_name.function_name];
            f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto &[name, counter] : r.counters)
                f.counters[name] = counter.value;
        }
    }
};

void print_summary(SummaryReporter &reporter)
{
    auto &f = reporter.figures;
    if (!f.contains("raw_int80") || !f.contains("hostkernel_traps") || !f.contains("whole_run")) {
        std::printf("\n(no summary: a figure is missing)\n");
        return;
    }
    const double raw_ns = f["raw_int80"].seconds * 1e9;
    auto &traps = f["hostkernel_traps"].counters;
    auto &whole = f["whole_run"].counters;
    const double trap_ns = traps["ns_per_trap"];
    std::printf("\nMedians of %d runs\n", runs);
    std::printf("  %-46s %10.0f\n", "ns per trap under hostkernel", trap_ns);
    std::printf("  %-46s %10.0f\n", "ns per raw int $0x80 (getpid)", raw_ns);
    std::printf("  %-46s %10.1f   (target <= 10)\n", "  ratio", trap_ns / raw_ns);
    std::printf("  %-46s %10.0f\n", "us for hostkernel init.bin, start to idle", whole["init_us"]);
    std::printf("  %-46s %10.0f\n", "us for the static no-op, spawn to reaped", whole["noop_us"]);
    std::printf("  %-46s %10.2f   (target <= 3)\n", "  ratio", whole["ratio"]);
    std::printf("  %-46s %10.0f\n", "us for the static no-op with glibc", whole["libc_us"]);
    std::printf("  %-46s %10.2f\n", "  ratio", whole["ratio_libc"]);
    std::printf("  %-46s %10.0f   (target <= 8192)\n", "peak RSS KiB, 1,000,000 traps",
                traps["rss_1M_KiB"]);
    std::printf("  %-46s %10.0f   (the same: flat)\n", "peak RSS KiB, 1,000 traps",
                traps["rss_1k_KiB"]);
}

}  // namespace

int main(int argc, char **argv)
{
    // --runs=N is ours; everything else goes to Google Benchmark.
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--runs="))
            runs = std::max(1, std::atoi(argv[i] + 7));
        else
            rest.push_back(argv[i]);
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());

    char dir[] = "/tmp/hostkernel-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    root = dir;

    benchmark::RegisterBenchmark("raw_int80", raw_int80)
        ->Unit(benchmark::kNanosecond)
        ->MinTime(0.2)
        ->Repetitions(runs)
        ->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("whole_run", whole_run)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(200)
        ->Repetitions(runs)
        ->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("hostkernel_traps", hostkernel_traps)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(runs)
        ->ReportAggregatesOnly();

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    fs::remove_all(root);
    return 0;
}
