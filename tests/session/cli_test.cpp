// The hostkernel executable end to end: init.bin's trace, inputs a kernel
// must refuse or survive, guests that end badly, images that cannot start,
// and the command line itself. Each run is a child process whose exit status,
// stdout (the console) and stderr (trace and report) are checked.
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/elf_image.h"
#include "machine_suite.h"
#include "support.h"

namespace hostkernel::testing {
namespace {

namespace fs = std::filesystem;

const std::string banner = "The first application 'init.bin' started successfully!\n";

// hostkernel's arguments for running an image on `machine`. The generous
// timeout only turns a hang into a failure; every run here ends by itself.
std::vector<std::string> image_run(const MachineKind &machine, std::vector<std::string> args)
{
    std::vector<std::string> all = machine.command_line.value();
    all.push_back("--timeout=60");
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    return all;
}

// Each pattern matches a whole line, in this order, with any lines between.
::testing::AssertionResult lines_match_in_order(const std::string &text,
                                                const std::vector<std::string> &patterns)
{
    const std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const std::string &pattern : patterns) {
        const std::regex re(pattern);
        while (at < lines.size() && !std::regex_match(lines[at], re))
            ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure()
                   << "no line (in order) matches /" << pattern << "/ in:\n" << text;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The suites that run the executable also need it to select the machine.
template <class Case>
class ExecutableOn : public OnMachineWith<Case> {
protected:
    void SetUp() override
    {
        OnMachineWith<Case>::SetUp();
        if (!this->IsSkipped() && !this->machine().command_line)
            GTEST_SKIP() << "hostkernel cannot select the " << this->machine().name
                         << " machine";
    }
};

// --- init.bin's trace ------------------------------------------------------

struct TraceCase {
    std::string name;
    std::optional<std::string> before;  // 333.txt, or none
    std::vector<std::string> lines;     // every line of stderr
    std::string console;
};

void PrintTo(const TraceCase &c, std::ostream *out) { *out << c.name; }

const std::string address = "0x[0-9a-f]+";
const std::string banner_shown = R"("The first application 'init\.bin'"\.\.\.)";
const std::string idle_line =
    R"(\+\+\+ idle at 0x[0-9a-f]+ <main\+0x[0-9a-f]+> after 10 traps \+\+\+)";
const std::string ebadf = R"( = -9 EBADF \(Bad file descriptor\))";

const std::vector<TraceCase> trace_cases = {
    {"ExistingFile",
     "old text",
     {
         R"(put_string\()" + banner_shown + R"(, 0x00ff00, 0x000000\) = 0)",
         R"(open\("333\.txt", 0\) = 3)",
         R"(read\(3, )" + address + R"(, 128\) = 8)",
         R"(put_string\("old text", 0xff8000, 0x000000\) = 0)",
         R"(lseek\(3, 0, 0\) = 0)",
         R"(write\(3, )" + address + R"(, 55\) = 55)",
         R"(lseek\(3, 0, 0\) = 0)",
         R"(read\(3, )" + address + R"(, 128\) = 55)",
         R"(put_string\()" + banner_shown + R"(, 0xffff00, 0x000000\) = 0)",
         R"(close\(3\) = 0)",
         idle_line,
     },
     banner + "old text" + banner},
    {"MissingFile",
     std::nullopt,
     {
         R"(put_string\()" + banner_shown + R"(, 0x00ff00, 0x000000\) = 0)",
         R"(open\("333\.txt", 0\) = -2 ENOENT \(No such file or directory\))",
         R"(read\(-2, )" + address + ", 128\\)" + ebadf,
         R"(put_string\("", 0xff8000, 0x000000\) = 0)",
         R"(lseek\(-2, 0, 0\))" + ebadf,
         R"(write\(-2, )" + address + ", 55\\)" + ebadf,
         R"(lseek\(-2, 0, 0\))" + ebadf,
         R"(read\(-2, )" + address + ", 128\\)" + ebadf,
         R"(put_string\("", 0xffff00, 0x000000\) = 0)",
         R"(close\(-2\))" + ebadf,
         idle_line,
     },
     banner},
};

class InitTrace : public ExecutableOn<TraceCase> {};

TEST_P(InitTrace, ShowsTheTenTrapsInOrderAndHowTheRunEnded)
{
    const TraceCase &c = test_case();
    TempDir root;
    if (c.before)
        write_file(root / "333.txt", *c.before);

    const Finished run = run_hostkernel(image_run(
        machine(), {"--trace", "--color=never", "--root", root.path(), init_image()}));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.console);
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), c.lines.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i])))
            << "line " << i << ": " << lines[i] << "\n  expected /" << c.lines[i] << "/";

    // Both reads go to the one buffer, the write comes from the banner's.
    const std::regex buffer_word(R"(^(?:read|write)\([^,]+, (0x[0-9a-f]+),)");
    std::smatch first_read, write, second_read;
    ASSERT_TRUE(std::regex_search(lines[2], first_read, buffer_word));
    ASSERT_TRUE(std::regex_search(lines[5], write, buffer_word));
    ASSERT_TRUE(std::regex_search(lines[7], second_read, buffer_word));
    EXPECT_EQ(first_read[1], second_read[1]);
    EXPECT_NE(first_read[1], write[1]);
}

INSTANTIATE_TEST_SUITE_P(, InitTrace, on_every_machine(trace_cases), MachineCaseName());

// --- paths that leave the root ---------------------------------------------

// The probe "open_named" opens the path that path.txt holds, reads and shows
// up to 63 bytes of it, then writes OVERWRITTEN at its start. Beside the
// root stands outside.txt, which no path may reach.
struct EscapeCase {
    std::string name;
    std::string path;  // "{outside}" stands for the absolute path of outside.txt
    bool reachable;    // inside the root, as a check that the probe works
};

void PrintTo(const EscapeCase &c, std::ostream *out) { *out << c.name; }

const std::vector<EscapeCase> escape_cases = {
    {"ParentDirectory", "../outside.txt", false},
    {"ThroughASubdirectory", "sub/../../outside.txt", false},
    {"AbsolutePath", "{outside}", false},
    {"RelativeSymlink", "link_out", false},
    {"AbsoluteSymlink", "abs_link", false},
    {"SymlinkedDirectory", "dir_link/outside.txt", false},
    {"FileInTheRoot", "inside.txt", true},
    {"DotDotStayingInside", "sub/../inside.txt", true},
    {"SymlinkWithinTheRoot", "link_in", true},
};

class RootEscape : public ExecutableOn<EscapeCase> {};

TEST_P(RootEscape, NeverReachesBeyondTheRoot)
{
    const EscapeCase &c = test_case();
    const std::string secret = "SECRET OUTSIDE THE ROOT";
    const std::string inside = "inside the root, 34 bytes of text.";
    TempDir base;
    const fs::path root = base / "root", outside = base / "outside.txt";
    fs::create_directory(root);
    fs::create_directory(root / "sub");
    write_file(outside, secret);
    write_file(root / "inside.txt", inside);
    fs::create_symlink("../outside.txt", root / "link_out");
    fs::create_symlink(outside, root / "abs_link");
    fs::create_symlink("..", root / "dir_link");
    fs::create_symlink("inside.txt", root / "link_in");
    std::string path = c.path;
    if (path == "{outside}")
        path = outside.string();
    write_file(root / "path.txt", path);

    const Finished run = run_hostkernel(image_run(
        machine(), {"--trace", "--color=never", "--root", root, probe_image("open_named")}));

    EXPECT_EQ(run.status, 0) << run.err;
    // The second open is the probe's own; trace lines cut long paths short.
    std::vector<std::string> opens;
    for (const std::string &line : lines_of(run.err))
        if (line.starts_with("open("))
            opens.push_back(line);
    ASSERT_EQ(opens.size(), 2u) << run.err;
    const std::string result = opens[1].substr(opens[1].rfind(") = ") + 4);

    EXPECT_EQ(read_file(outside), secret);
    EXPECT_EQ(run.out.find("SECRET"), std::string::npos) << run.out;
    std::vector<fs::path> beside_root;
    for (const auto &entry : fs::directory_iterator(base.path()))
        beside_root.push_back(entry.path().filename());
    EXPECT_THAT(beside_root, ::testing::UnorderedElementsAre("root", "outside.txt"));

    if (c.reachable) {
        EXPECT_EQ(result, "3");
        EXPECT_EQ(run.out, inside);
        EXPECT_EQ(read_file(root / "inside.txt"), "OVERWRITTEN" + inside.substr(11));
    } else {
        EXPECT_TRUE(std::regex_match(result, std::regex(R"(-\d+ E[A-Z]+ \(.*\))"))) << result;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_file(root / "inside.txt"), inside);
    }
}

INSTANTIATE_TEST_SUITE_P(, RootEscape, on_every_machine(escape_cases), MachineCaseName());

// --- requests the kernel refuses or cuts short -----------------------------

struct BadInputCase {
    std::string name;
    std::string probe;
    std::vector<std::pair<std::string, std::string>> files;  // in the root
    std::vector<std::string> trace;                          // in order, among others
    std::string console;
    std::optional<uint64_t> address_space_limit;
    // Further checks on the run and the root afterwards.
    std::function<void(const Finished &, const fs::path &root)> check;
};

void PrintTo(const BadInputCase &c, std::ostream *out) { *out << c.name; }

const std::string efault = R"( = -14 EFAULT \(Bad address\))";

// write(fd, _text, ~0) in the huge_counts probe: the image's code up to the
// end of its last page, after the ten bytes of data.txt.
void check_code_was_written(const Finished &run, const fs::path &root)
{
    auto image = ElfImage::load(probe_image("huge_counts"));
    ASSERT_TRUE(image) << image.error().message;
    const LoadSegment &code = image->segments().at(0);
    const uint64_t mapped = (code.memory_size + 4095) / 4096 * 4096;
    EXPECT_TRUE(lines_match_in_order(
        run.err, {R"(write\(3, 0x800000, 18446744073709551615\) = )" + std::to_string(mapped)}));

    const std::string file = read_file(root / "data.txt");
    ASSERT_EQ(file.size(), 10 + mapped);
    const auto bytes = image->segment_bytes(code);
    EXPECT_EQ(file.substr(10, bytes.size()),
              std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

const std::vector<BadInputCase> bad_input_cases = {
    {"UnusableBuffers",
     "bad_buffers",
     {{"data.txt", "data that stays"}},
     {
         R"(read\(3, 0x10, 16\))" + efault,
         R"(read\(3, 0x800000, 16\))" + efault,
         R"(write\(3, 0x10, 16\))" + efault,
         R"(put_string\(0x10, 0xffffff, 0x000000\))" + efault,
         // The refused reads left the file at its start.
         R"(read\(3, )" + address + R"(, 63\) = 15)",
     },
     "data that stays",
     std::nullopt,
     [](const Finished &, const fs::path &root) {
         EXPECT_EQ(read_file(root / "data.txt"), "data that stays");
     }},
    {"UnterminatedText",
     "unterminated_text",
     {{"fill.txt", std::string(65536, 'A')}},
     {
         // The read fills the stack up to its end: fewer bytes than asked, or
         // none where main's frame already sits at the end of the stack.
         R"(read\(3, )" + address + R"(, 1048576\) = ([1-9][0-9]*|-14 EFAULT.*))",
         R"(put_string\(.*, 0xffffff, 0x000000\))" + efault,
         R"(put_string\("done", 0xffffff, 0x000000\) = 0)",
     },
     "done",
     std::nullopt,
     nullptr},
    {"HugeCounts",
     "huge_counts",
     {{"data.txt", "0123456789"}},
     {
         R"(read\(3, )" + address + R"(, 9223372036854775808\) = 10)",
         R"(read\(3, )" + address + R"(, 18446744073709551615\) = 10)",
         R"(close\(3\) = 0)",
     },
     "",
     // Room for hostkernel, none for a buffer the size of a count.
     uint64_t(1) << 30,
     check_code_was_written},
    {"UnknownServiceAndWideColours",
     "words",
     {},
     {
         R"(close\(-1\))" + ebadf,
         R"(put_string\("x", 0x1ff00ff00, 0xff000000000000ff\) = -22 EINVAL \(Invalid argument\))",
         R"(syscall_0x7e\(0xa0a0a0a0a0a0a0a0, .*, 0xa7a7a7a7a7a7a7a7\) = -38 ENOSYS \(Function not implemented\))",
     },
     "",
     std::nullopt,
     nullptr},
};

class BadInput : public ExecutableOn<BadInputCase> {};

TEST_P(BadInput, IsRefusedOrCutShortAndTheRunGoesOn)
{
    const BadInputCase &c = test_case();
    TempDir root;
    for (const auto &[name, content] : c.files)
        write_file(root / name, content);

    const Finished run = run_hostkernel(
        image_run(machine(), {"--trace", "--color=never", "--root", root.path(),
                              probe_image(c.probe)}),
        SpawnOptions{.address_space_limit = c.address_space_limit});

    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> trace = c.trace;
    trace.push_back(R"(\+\+\+ idle at .*)");
    EXPECT_TRUE(lines_match_in_order(run.err, trace));
    EXPECT_EQ(run.out, c.console);
    if (c.check)
        c.check(run, root.path());
}

INSTANTIATE_TEST_SUITE_P(, BadInput, on_every_machine(bad_input_cases), MachineCaseName());

// --- guests that end badly -------------------------------------------------

struct FailureCase {
    std::string name;
    std::string probe;
    std::vector<std::string> options;
    int status;
    std::string outcome;  // a regex for the report's first line after "image: "
    bool shows_registers;
    std::string console;  // with --color=always
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

const std::string at_main = R"(at 0x[0-9a-f]+ <main\+0x[0-9a-f]+>)";
const std::string attributes_reset = "\x1b[0m";

const std::vector<FailureCase> failure_cases = {
    {"SyscallInstruction", "syscall_instruction", {}, 3,
     "forbidden instruction " + at_main + " after 1 trap: syscall: .*", true,
     painted("before", 0xffffff) + attributes_reset},
    {"PrivilegedInstruction", "privileged_instruction", {}, 3,
     "forbidden instruction " + at_main + " after 0 traps: privileged instruction hlt", true,
     attributes_reset},
    {"OtherInterruptVector", "other_vector", {}, 3,
     "forbidden instruction " + at_main + " after 0 traps: .*int 0x81", true,
     attributes_reset},
    {"WriteToUnmappedMemory", "null_write", {}, 3,
     "fault " + at_main + R"( after 0 traps: page fault (accessing|writing) 0x10 \(not mapped\))", true,
     attributes_reset},
    {"WriteToOwnCode", "code_write", {}, 3,
     "fault " + at_main + R"( after 0 traps: page fault writing 0x800000 \(page is read-only\))", true,
     attributes_reset},
    {"ReturnFromMain", "main_returns", {}, 3, "main returned to address 0 after 0 traps: .*",
     true, attributes_reset},
    {"BusyLoop", "busy_loop", {"--timeout=0.5"}, 124, "timed out " + at_main + " after 0 traps",
     false, attributes_reset},
};

class GuestFailure : public ExecutableOn<FailureCase> {};

TEST_P(GuestFailure, EndsTheRunWithItsStatusAndAReport)
{
    const FailureCase &c = test_case();
    TempDir root;
    const fs::path image = probe_image(c.probe);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--color=always", "--root", root.path(), image});

    const Finished run = run_hostkernel(image_run(machine(), args));

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.console);
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    const std::string first = "hostkernel: " + image.string() + ": ";
    ASSERT_TRUE(lines[0].starts_with(first)) << run.err;
    EXPECT_TRUE(std::regex_match(lines[0].substr(first.size()), std::regex(c.outcome)))
        << lines[0] << "\n  expected /" << c.outcome << "/";
    if (c.shows_registers) {
        EXPECT_TRUE(lines_match_in_order(
            run.err, {R"(\s+rax\s+0x[0-9a-f]{16}\s+rbx\s+0x[0-9a-f]{16}.*)",
                      R"(\s+r12\s+0x[0-9a-f]{16}.*r15\s+0x[0-9a-f]{16})",
                      R"(\s+rip\s+0x[0-9a-f]{16}\s+rflags\s+0x[0-9a-f]{16})"}));
    } else {
        EXPECT_EQ(lines.size(), 1u) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(, GuestFailure, on_every_machine(failure_cases), MachineCaseName());

// --- a run cut short from outside ------------------------------------------

struct InterruptCase {
    std::string name;
    std::string probe;
    int signal;
};

void PrintTo(const InterruptCase &c, std::ostream *out) { *out << c.name; }

// Whether the guest computes or keeps the kernel busy, Ctrl-C and SIGTERM end
// the run with 130, a report, and the terminal's attributes reset.
const std::vector<InterruptCase> interrupt_cases = {
    {"CtrlCWhileComputing", "busy_loop", SIGINT},
    {"CtrlCWhileTrapping", "trap_storm", SIGINT},
    {"TermWhileComputing", "busy_loop", SIGTERM},
    {"TermWhileTrapping", "trap_storm", SIGTERM},
};

class Interrupted : public ExecutableOn<InterruptCase> {};

TEST_P(Interrupted, EndsTheRunWith130)
{
    const InterruptCase &c = test_case();
    TempDir root;
    const fs::path image = probe_image(c.probe);
    SpawnOptions spawn;
    spawn.signal = SpawnOptions::Signal{c.signal, std::chrono::milliseconds(300)};

    const Finished run = run_hostkernel(
        image_run(machine(), {"--color=always", "--root", root.path(), image}), spawn);

    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(run.out, attributes_reset);
    const std::regex report(
        R"(hostkernel: .*: interrupted at 0x[0-9a-f]+ <[a-z_]+(\+0x[0-9a-f]+)?> after [0-9]+ traps?)");
    EXPECT_TRUE(std::regex_match(lines_of(run.err).at(0), report)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(, Interrupted, on_every_machine(interrupt_cases), MachineCaseName());

// --- terminal escapes in the guest's texts ---------------------------------

// A title change, a screen clear, a carriage return, a raw C1 CSI and its
// UTF-8 form, DEL: all must reach the terminal as text. Valid UTF-8 passes.
const std::string hostile = "\x1b]0;title\x07\x1b[2J\rplain \x9b\xc2\x9b caf\xc3\xa9\x7f end";
const std::string hostile_shown =
    "\\x1b]0;title\\x07\\x1b[2J\\x0dplain \\x9b\\xc2\\x9b caf\xc3\xa9\\x7f end";

struct EscapeShowCase {
    std::string name;
    std::string color;
    std::string console;
};

void PrintTo(const EscapeShowCase &c, std::ostream *out) { *out << c.name; }

const std::string banner_run = banner.substr(0, banner.size() - 1);

const std::vector<EscapeShowCase> escape_show_cases = {
    {"Colour", "--color=always",
     painted(banner_run, 0x00ff00) + "\n" + painted(hostile_shown, 0xff8000) +
         painted(banner_run, 0xffff00) + "\n"},
    {"NoColour", "--color=never", banner + hostile_shown + banner},
};

class TerminalEscapes : public ExecutableOn<EscapeShowCase> {};

TEST_P(TerminalEscapes, ReachTheConsoleEscapedAsText)
{
    const EscapeShowCase &c = test_case();
    TempDir root;
    write_file(root / "333.txt", hostile);

    const Finished run =
        run_hostkernel(image_run(machine(), {c.color, "--root", root.path(), init_image()}));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.console);
    // Whatever the exact form: no byte that drives a terminal but for our
    // own colour sequences. The text's one non-ASCII character (c3 a9) has
    // no byte in the C1 range, so any such byte is a raw control.
    const std::string plain = std::regex_replace(
        run.out, std::regex("\x1b\\[(?:(?:38|48);2;\\d+;\\d+;\\d+|0)m"), "");
    for (size_t i = 0; i < plain.size(); ++i) {
        const auto byte = static_cast<unsigned char>(plain[i]);
        EXPECT_FALSE((byte < 0x20 && byte != '\n') || (byte >= 0x7f && byte <= 0x9f))
            << "raw byte 0x" << std::hex << int(byte) << " at " << std::dec << i;
    }
}

INSTANTIATE_TEST_SUITE_P(, TerminalEscapes, on_every_machine(escape_show_cases), MachineCaseName());

// --- images that cannot be started -----------------------------------------

struct StartCase {
    std::string name;
    // Makes the image in `dir`, or names one on the host; none when the
    // host has no such file.
    std::function<std::optional<fs::path>(const fs::path &dir)> image;
};

void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }

const std::vector<StartCase> start_cases = {
    {"MissingFile", [](const fs::path &dir) { return dir / "missing.bin"; }},
    {"TextFile",
     [](const fs::path &dir) {
         write_file(dir / "notes.txt", "not a program\n");
         return dir / "notes.txt";
     }},
    {"EmptyFile",
     [](const fs::path &dir) {
         write_file(dir / "empty.bin", "");
         return dir / "empty.bin";
     }},
    {"Directory", [](const fs::path &dir) { return dir; }},
    // A dynamically linked program of the host: it needs an interpreter.
    {"DynamicHostProgram",
     [](const fs::path &) -> std::optional<fs::path> {
         if (!fs::exists("/bin/true"))
             return std::nullopt;
         return fs::path("/bin/true");
     }},
};

class ImageThatCannotStart : public ExecutableOn<StartCase> {};

TEST_P(ImageThatCannotStart, ExitsWithTwoAndOneLineNamingTheFile)
{
    TempDir dir;
    const std::optional<fs::path> made = test_case().image(dir.path());
    if (!made)
        GTEST_SKIP() << "no such program on this host";
    const fs::path &image = *made;

    const Finished run =
        run_hostkernel(image_run(machine(), {"--root", dir.path(), image.string()}));

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr(image.string()));
}

INSTANTIATE_TEST_SUITE_P(, ImageThatCannotStart, on_every_machine(start_cases), MachineCaseName());

// --- the command line ------------------------------------------------------

struct UsageCase {
    std::string name;
    std::vector<std::string> args;  // "{init}" stands for init.bin
    int status;
    std::string out;  // regexes searched in stdout and stderr
    std::string err;
};

void PrintTo(const UsageCase &c, std::ostream *out) { *out << c.name; }

const UsageCase usage_cases[] = {
    {"Help", {"--help"}, 0, "^Usage: hostkernel .*IMAGE", "^$"},
    {"ShortHelp", {"-h"}, 0, "^Usage: hostkernel ", "^$"},
    {"UnknownOption", {"--bogus", "{init}"}, 2, "^$", "unknown option '--bogus'"},
    {"NoImage", {}, 2, "^$", "no image given"},
    {"TwoImages", {"{init}", "{init}"}, 2, "^$", "one image only"},
    {"MissingValue", {"--root"}, 2, "^$", "option '--root' needs a value"},
    {"BadTimeout", {"--timeout=soon", "{init}"}, 2, "^$", "--timeout .*'soon'"},
    {"ZeroTimeout", {"--timeout=0", "{init}"}, 2, "^$", "--timeout .*'0'"},
    {"BadColour", {"--color=sometimes", "{init}"}, 2, "^$", "--color .*'sometimes'"},
    {"BadCpu", {"--cpu=first", "{init}"}, 2, "^$", "--cpu .*'first'"},
    {"RootIsNoDirectory", {"--root=/nonexistent-root-dir", "{init}"}, 2, "^$",
     "/nonexistent-root-dir: cannot use as the root directory"},
};

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, ExitsWithItsStatusAndSaysWhy)
{
    const UsageCase &c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string &arg : args)
        if (arg == "{init}")
            arg = init_image();

    const Finished run = run_hostkernel(args);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err))) << run.err;
}

INSTANTIATE_TEST_SUITE_P(, CommandLine, ::testing::ValuesIn(usage_cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace hostkernel::testing
