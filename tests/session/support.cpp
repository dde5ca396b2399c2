/*
 * Runs guests for the tests in two ways and gathers what they leave behind. run_image drives a
 * machine and a kernel inside the test process, with an observer that copies each trap into the
 * result. run_hostkernel forks and executes the real program, capturing its two output streams.
 * Failed set-up checks in the test process throw std::runtime_error, while the way a guest or
 * child ended is returned as data.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "image/elf_image.h"
#include "kernel/console.h"
#include "kernel/kernel.h"

namespace hostkernel::testing {

std::filesystem::path init_image() { return INIT_IMAGE; }
std::filesystem::path hostkernel_executable() { return HOSTKERNEL_EXECUTABLE; }
std::filesystem::path probe_image(std::string_view name)
{
    return std::filesystem::path(PROBE_DIR) / name;
}

TempDir::TempDir()
{
    // mkdtemp overwrites the six X's in place, so the buffer must be writable and holds the real
    // name afterwards.
    std::string pattern = std::filesystem::temp_directory_path() / "session-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Holds references only, so the records and options must outlive it; run_image keeps both alive
// across run_session.
class RecordingObserver final : public TrapObserver {
public:
    RecordingObserver(std::vector<TrapRecord> &records, const RunOptions &options)
        : records_(records), options_(options)
    {
    }

    std::optional<int64_t> on_trap(const Registers &at_trap, const Request &request) override
    {
        TrapRecord record{at_trap, request, {}, false};
        std::optional<int64_t> answer;
        // records_ has not grown yet, so its size is this trap's index: the first trap sees 0.
        if (options_.answer)
            answer = options_.answer(at_trap, request, records_.size());
        record.answered_by_observer = answer.has_value();
        records_.push_back(record);
        return answer;
    }

    // Completes the record on_trap appended last, so an on_trap must come first: back() on an
    // empty vector is undefined.
    void on_return(const Registers &resumed) override { records_.back().resumed = resumed; }

private:
    std::vector<TrapRecord> &records_;
    const RunOptions &options_;
};

}  // namespace

std::vector<uint64_t> RunResult::services() const
{
    std::vector<uint64_t> out;
    for (const TrapRecord &trap : traps)
        out.push_back(trap.request.number);
    return out;
}

RunResult run_image(const MachineKind &machine, const std::filesystem::path &image_path,
                    const std::filesystem::path &root_path, const RunOptions &options)
{
    auto image = ElfImage::load(image_path);
    if (!image)
        throw std::runtime_error(image.error().message);
    UniqueFd root(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw std::runtime_error("cannot open root " + root_path.string());
    auto started = machine.start(*image);
    if (!started)
        throw std::runtime_error(started.error().message);

    // Declared before the console, and so destroyed after it, which keeps the descriptor open as
    // long as the console exists.
    CapturedOutput console_bytes;
    Console console(console_bytes.fd(), true);
    Kernel kernel(std::move(root), console);
    RunResult result;
    RecordingObserver observer(result.traps, options);
    SessionOptions session{
        .strict = options.strict,
        .timeout = options.timeout,
        .observer = &observer,
        .tracer = nullptr,
    };
    result.outcome = run_session(**started, kernel, session);
    started->reset();  // the guest is gone before the console is read
    result.console = console_bytes.text();
    return result;
}

std::string painted(std::string_view text, uint32_t foreground, uint32_t background)
{
    // Splits 0xRRGGBB into decimal channels: selector 38 with 0xff8000 gives "38;2;255;128;0"
    // between the escape and the final m.
    const auto sgr = [](int selector, uint32_t rgb) {
        return "\x1b[" + std::to_string(selector) + ";2;" + std::to_string(rgb >> 16 & 0xff) +
               ";" + std::to_string(rgb >> 8 & 0xff) + ";" + std::to_string(rgb & 0xff) + "m";
    };
    return sgr(38, foreground) + sgr(48, background) + std::string(text) + "\x1b[0m";
}

Finished run_hostkernel(const std::vector<std::string> &arguments, const SpawnOptions &options)
{
    CapturedOutput out, err;
    std::string program = hostkernel_executable();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of words, so words must not change from here until the child
    // has called execv.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Everything the child needs is ready before fork: after it, only calls
    // that are safe in a child of a possibly threaded parent.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A child that fails before execv leaves with 126, and one whose execv fails with 127.
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        if (::dup2(out.fd(), STDOUT_FILENO) < 0 || ::dup2(err.fd(), STDERR_FILENO) < 0)
            ::_exit(126);
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The child is not reaped until waitpid below, so pid still names it even if it has already
    // ended.
    if (options.signal) {
        std::this_thread::sleep_for(options.signal->after);
        ::kill(pid, options.signal->number);
    }
    int status = 0;
    // A signal arriving in the test process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Finished finished;
    // Follows the shell's convention: a child killed by SIGTERM, signal 15, yields 143.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished.out = out.text();
    finished.err = err.text();
    return finished;
}

std::vector<std::string> lines_of(std::string_view text)
{
    // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line, and empty text gives
    // no lines.
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t feed = text.find('\n');
        lines.emplace_back(text.substr(0, feed));
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace hostkernel::testing
