// hostkernel: runs a freestanding x86-64 image in user mode and serves its
// int 0x80 traps, as the kernel it was written for would.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/unique_fd.h"
#include "image/elf_image.h"
#include "kernel/console.h"
#include "kernel/kernel.h"
#include "machine/native/ptrace_machine.h"
#include "machine/qemu/qemu_machine.h"
#include "session/report.h"
#include "session/session.h"
#include "trace/tracer.h"

using namespace hostkernel;

namespace {

// Kept in step by hand: a new option, default or exit status has to change here as well as in
// parse_options, Options or ExitStatus.
constexpr const char *usage_text = R"(Usage: hostkernel [OPTION]... IMAGE
Run the static x86-64 ELF IMAGE in user mode on this CPU and serve its
int 0x80 traps (rax = service, r8..r15 = words, result in rax) against a
directory, as a strict stand-in for the kernel.

  -r, --root=DIR         the guest's whole file system (default: .)
  -t, --trace            print every trap and how the run ended on stderr
      --color=WHEN       colour the console texts: auto, always or never
                         (auto: only on a terminal, with NO_COLOR unset and
                         TERM not dumb)
      --gentle           keep the registers a trap may change; by default
                         rcx, rdx, rsi, rdi and r8-r15 come back scrambled
      --timeout=SECONDS  stop a guest that keeps running (decimals allowed)
      --machine=NAME     native (default): the image runs as a host process
                         under ptrace, which sees only the low 32 bits of the
                         service number; qemu: the image runs in ring 3 of
                         QEMU's x86-64 machine, all 64 bits reach the services
      --accel=WHICH      for --machine=qemu: auto (default), kvm or tcg
      --cpu=N            for --machine=native: run hostkernel and the guest
                         on CPU N (default: the CPU hostkernel starts on)
  -h, --help             show this help and exit

Services: 1 put_string(text, fg, bg)  2 open(path, options)  3 close(fd)
          4 read(fd, buf, count)  5 write(fd, buf, count)
          6 lseek(fd, offset, whence)
Results are a count, offset or handle, or a negative Linux errno.

Exit status:
  0    the guest reached a loop it can never leave (idle)
  2    bad usage, or the image or root cannot be used
  3    the guest faulted, ran a forbidden instruction or returned from main
  124  --timeout expired
  130  interrupted (Ctrl-C, SIGTERM)
)";

enum class ColorChoice { automatic, always, never };
enum class MachineChoice { native, qemu };

// parse_options starts from these defaults and overwrites only what the command line names. An
// empty timeout means no deadline: run_session then waits until time_point::max().
struct Options {
    std::string image;
    std::string root = ".";
    bool trace = false;
    bool gentle = false;
    ColorChoice color = ColorChoice::automatic;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<int> cpu;
    MachineChoice machine = MachineChoice::native;
    QemuOptions::Accel accel = QemuOptions::Accel::auto_;
};

// Returns the status as well as printing, so parse_options can complain and leave in one return
// statement. choose drops the value and reports failure as false instead.
int usage_error(const std::string &message)
{
    std::fprintf(stderr, "hostkernel: %s\nTry 'hostkernel --help' for more information.\n",
                 message.c_str());
    return exit_usage;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text)
{
    char *end = nullptr;
    // strtod reads up to a terminating zero, which a string_view does not promise, hence the copy.
    std::string copy(text);
    double seconds = std::strtod(copy.c_str(), &end);
    // Written as !(seconds > 0) so that NaN, which strtod accepts and which compares false with
    // everything, is refused along with zero and negatives. The upper bound turns away infinity
    // and keeps the conversion to long long in range.
    if (copy.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e7)
        return std::nullopt;
    // Adding 0.5 before the cast truncates rounds to the nearest millisecond: 0.0126 s becomes
    // 12.6, then 13.1, then 13 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::optional<int> parse_int(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be one number: "3x" stops early at the x, and an empty or too large
    // one sets error. "-1" parses, so the sign needs its own test.
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// Sets `choice` to the value named by `word`, or says which words `option`
// takes.
template <class Choice>
bool choose(const char *option, std::string_view word,
            std::initializer_list<std::pair<std::string_view, Choice>> names, Choice &choice)
{
    // Gathers the names passed over so far; it is complete only when none matched, which is the
    // one case that uses it.
    std::string known;
    for (const auto &[name, value] : names) {
        if (name == word) {
            choice = value;
            return true;
        }
        known += (known.empty() ? "" : ", ") + std::string(name);
    }
    // Turns the last comma into a word: "auto, always, never" becomes "auto, always or never". A
    // single name has no comma and stays as it is.
    if (size_t last = known.rfind(", "); last != std::string::npos)
        known.replace(last, 2, " or ");
    usage_error(std::string(option) + " takes " + known + ", not '" + std::string(word) + "'");
    return false;
}

// Returns the options, or the exit status to leave with.
std::variant<Options, int> parse_options(int argc, char **argv)
{
    // Numbering starts above every character code, so a long-only option cannot collide with 'r',
    // 't', 'h' or getopt's own ':' and '?'.
    enum { opt_color = 256, opt_gentle, opt_timeout, opt_cpu, opt_machine, opt_accel };
    static const option long_options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"trace", no_argument, nullptr, 't'},
        {"color", required_argument, nullptr, opt_color},
        {"colour", required_argument, nullptr, opt_color},
        {"gentle", no_argument, nullptr, opt_gentle},
        {"timeout", required_argument, nullptr, opt_timeout},
        {"cpu", required_argument, nullptr, opt_cpu},
        {"machine", required_argument, nullptr, opt_machine},
        {"accel", required_argument, nullptr, opt_accel},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Silences getopt's own messages; the ':' and default cases below word them through
    // usage_error.
    opterr = 0;
    int c;
    // The leading '+' stops parsing at the first word that is not an option, and the ':' after it
    // makes a missing value come back as ':' rather than '?'.
    while ((c = getopt_long(argc, argv, "+:r:th", long_options, nullptr)) != -1) {
        switch (c) {
        case 'r': options.root = optarg; break;
        case 't': options.trace = true; break;
        // Leaves at once with status 0, so options after --help are not looked at, while a bad one
        // before it has already ended the run.
        case 'h': std::fputs(usage_text, stdout); return 0;
        case opt_gentle: options.gentle = true; break;
        case opt_color:
            // choose has printed the message by the time it returns false, so only the status is
            // left to pass on.
            if (!choose("--color", optarg, {{"auto", ColorChoice::automatic},
                                             {"always", ColorChoice::always},
                                             {"never", ColorChoice::never}},
                        options.color))
                return exit_usage;
            break;
        case opt_timeout:
            options.timeout = parse_seconds(optarg);
            if (!options.timeout)
                return usage_error("--timeout takes a positive number of seconds, not '" +
                                   std::string(optarg) + "'");
            break;
        case opt_machine:
            if (!choose("--machine", optarg,
                        {{"native", MachineChoice::native}, {"qemu", MachineChoice::qemu}},
                        options.machine))
                return exit_usage;
            break;
        case opt_accel:
            if (!choose("--accel", optarg, {{"auto", QemuOptions::Accel::auto_},
                                             {"kvm", QemuOptions::Accel::kvm},
                                             {"tcg", QemuOptions::Accel::tcg}},
                        options.accel))
                return exit_usage;
            break;
        case opt_cpu:
            options.cpu = parse_int(optarg);
            if (!options.cpu)
                return usage_error("--cpu takes a CPU number, not '" + std::string(optarg) + "'");
            break;
        case ':':
            // A value can only be missing at the end of the command line, and optind has moved
            // past that last word, so optind - 1 finds the option as it was typed.
            return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind == argc)
        return usage_error("no image given");
    // Options after the image count as extra words too: in "hostkernel image -t" parsing stops at
    // image, two words remain, and the run is refused.
    if (argc - optind > 1)
        return usage_error("one image only; the guest takes no arguments");
    options.image = argv[optind];
    return options;
}

// An explicit always or never skips the environment. For auto, an empty NO_COLOR counts as unset,
// and a missing TERM means no colour. The terminal test is on stdout because that is where main
// points the Console.
bool use_color(ColorChoice choice)
{
    if (choice != ColorChoice::automatic)
        return choice == ColorChoice::always;
    const char *no_color = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !(no_color && *no_color) && term &&
           std::strcmp(term, "dumb") != 0;
}

void report(const Options &options, const Outcome &outcome, const ElfImage &image)
{
    const Stop &stop = outcome.stop;
    std::string text = "hostkernel: " + options.image + ": " + describe_outcome(outcome, image) + "\n";
    // Registers are added only where the guest's own code ended the run; a timeout, an interrupt
    // or a lost guest gets the single line.
    if (stop.kind == StopKind::fault || stop.kind == StopKind::forbidden_instruction ||
        stop.kind == StopKind::returned)
        text += format_registers(stop.registers);
    std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char **argv)
{
    auto parsed = parse_options(argc, argv);
    // An int here is a finished run, 0 after --help or exit_usage after a message already printed.
    if (auto *status = std::get_if<int>(&parsed))
        return *status;
    const Options &options = std::get<Options>(parsed);

    auto image = ElfImage::load(options.image);
    if (!image) {
        std::fprintf(stderr, "hostkernel: %s\n", image.error().message.c_str());
        return exit_usage;
    }

    // O_PATH yields a descriptor that only marks the place in the file system, O_DIRECTORY makes a
    // plain file fail here, and O_CLOEXEC keeps the descriptor out of programs started later.
    UniqueFd root(open(options.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        std::fprintf(stderr, "hostkernel: %s: cannot use as the root directory: %s\n",
                     options.root.c_str(), std::strerror(errno));
        return exit_usage;
    }

    // A parent that ignores SIGCHLD would make the guest's stops vanish.
    signal(SIGCHLD, SIG_DFL);

    // Only the accelerator is set; the binary, boot stub and firmware keep their defaults, so they
    // are looked up.
    QemuOptions qemu;
    qemu.accel = options.accel;
    // Both starters give the same Result type, so everything below is independent of the choice.
    // --cpu reaches only the native machine and --accel only QEMU.
    auto machine = options.machine == MachineChoice::qemu
                       ? start_qemu_machine(*image, qemu)
                       : start_native_machine(*image, NativeOptions{.cpu = options.cpu});
    if (!machine) {
        std::fprintf(stderr, "hostkernel: %s\n", machine.error().message.c_str());
        // Status 2 therefore also covers a machine that would not start, such as a missing QEMU.
        return exit_usage;
    }

    Console console(STDOUT_FILENO, use_color(options.color));
    // The kernel takes over the root descriptor; root must not be used after this. console is
    // declared first and so is destroyed after the kernel that was given it.
    Kernel kernel(std::move(root), console);
    Tracer tracer(STDERR_FILENO, *image);
    // A null tracer is what turns tracing off in run_session, so the Tracer can be built either
    // way.
    SessionOptions session{
        .strict = !options.gentle,
        .timeout = options.timeout,
        .observer = nullptr,
        .tracer = options.trace ? &tracer : nullptr,
    };

    Outcome outcome = run_session(**machine, kernel, session);
    if (outcome.stop.kind != StopKind::idle) {
        // Done before the report, so that the guest's colours do not carry over into it when
        // stdout and stderr share a terminal.
        console.reset_attributes();
        // With --trace, run_session has already handed the outcome to the tracer, and an
        // interrupted run gets nothing more. Other stops are still reported, traced or not.
        if (!options.trace || outcome.stop.kind != StopKind::interrupted)
            report(options, outcome, *image);
    }
    return exit_status(outcome.stop.kind);
}
