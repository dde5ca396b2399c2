// init.bin under the strict services, in-process: the three texts it shows,
// the file it leaves and the traps it makes, for a table of 333.txt contents.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine_suite.h"
#include "support.h"

namespace hostkernel::testing {
namespace {

using ::testing::ElementsAre;

const std::string banner = "The first application 'init.bin' started successfully!\n";
constexpr uint32_t orange = 0xff8000, yellow = 0xffff00;

// Spelled out once in full: the colours, the reset before the line feed.
const std::string green_banner =
    "\x1b[38;2;0;255;0m\x1b[48;2;0;0;0m"
    "The first application 'init.bin' started successfully!"
    "\x1b[0m\n";

// Printable bytes that differ from their neighbours, so a shift shows.
std::string pattern(size_t size, char first = 'a')
{
    std::string out(size, ' ');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(first + (i * 7) % 26);
    return out;
}

// A text as the console shows it on black: each run between line feeds in
// its colour and reset before the line feed.
std::string shown(std::string_view text, uint32_t colour)
{
    std::string out;
    for (const std::string &run : lines_of(text))
        out += (run.empty() ? "" : painted(run, colour)) + "\n";
    if (!text.empty() && text.back() != '\n')
        out.pop_back();
    return out;
}

struct InitCase {
    std::string name;
    std::optional<std::string> before;  // 333.txt before the run; none: missing
    std::string orange_text;            // what the first read shows
    std::string yellow_text;            // what the read after the write shows
};

void PrintTo(const InitCase &c, std::ostream *out) { *out << c.name; }

const std::string p56 = pattern(56), p100 = pattern(100), p128 = pattern(128),
                  p300 = pattern(300);
const std::string nul_early = "abc" + std::string(1, '\0') + pattern(96);
const std::string nul_late = pattern(70) + std::string(1, '\0') + pattern(30, 'A');

const InitCase init_cases[] = {
    {"EmptyFile", "", "", banner},
    {"ShortFile", "hello", "hello", banner},
    {"BannerLength", pattern(55), pattern(55), banner},
    {"OneByteLonger", p56, p56, banner + p56.substr(55)},
    {"LongerFile", p100, p100, banner + p100.substr(55)},
    {"ExactlyOneRead", p128, p128, banner + p128.substr(55)},
    // The read fills the buffer: the text ends where the buffer does.
    {"MoreThanOneRead", p300, p300.substr(0, 128), banner + p300.substr(55, 128 - 55)},
    {"NulNearTheStart", nul_early, "abc", banner + nul_early.substr(55)},
    {"NulAfterTheBanner", nul_late, nul_late.substr(0, 70), banner + nul_late.substr(55, 15)},
    {"SeveralLines", "line one\nline two\n", "line one\nline two\n", banner},
    {"StartsWithTheBanner", banner + "older text", banner + "older text",
     banner + "older text"},
};

class InitProgram : public OnMachineWith<InitCase> {};

TEST_P(InitProgram, ShowsThreeTextsAndOverwritesTheStartOfTheFile)
{
    const InitCase &c = test_case();
    TempDir root;
    const auto file = root / "333.txt";
    if (c.before)
        write_file(file, *c.before);

    const RunResult run = run_image(machine(), init_image(), root.path());

    EXPECT_EQ(run.outcome.stop.kind, StopKind::idle) << run.outcome.stop.detail;
    EXPECT_EQ(run.outcome.traps, 10u);
    EXPECT_THAT(run.services(), ElementsAre(1, 2, 4, 1, 6, 5, 6, 4, 1, 3));
    EXPECT_EQ(run.console, green_banner + shown(c.orange_text, orange) +
                               shown(c.yellow_text, yellow));
    if (c.before) {
        const std::string after = c.before->size() > banner.size()
                                      ? banner + c.before->substr(banner.size())
                                      : banner;
        EXPECT_EQ(read_file(file), after);
    }
}

INSTANTIATE_TEST_SUITE_P(, InitProgram, on_every_machine(init_cases), MachineCaseName());

// Without 333.txt the open fails and every later call runs on the refused
// handle: the texts of the file are empty, and nothing is created.
class InitWithoutTheFile : public OnMachine {};

TEST_P(InitWithoutTheFile, RunsOnTheFailedHandleAndCreatesNothing)
{
    TempDir root;
    const RunResult run = run_image(machine(), init_image(), root.path());

    EXPECT_EQ(run.outcome.stop.kind, StopKind::idle) << run.outcome.stop.detail;
    ASSERT_THAT(run.services(), ElementsAre(1, 2, 4, 1, 6, 5, 6, 4, 1, 3));
    EXPECT_EQ(run.console, green_banner);

    const int64_t handle = run.traps[1].result();
    EXPECT_LT(handle, 0);
    // The library widens the int it got back, so the refused handle arrives
    // sign-extended, and every file service refuses it.
    for (size_t i = 2; i < run.traps.size(); ++i) {
        const TrapRecord &trap = run.traps[i];
        if (trap.request.number == service_put_string)
            continue;
        EXPECT_EQ(trap.request.words[0], static_cast<uint64_t>(handle)) << "trap " << i;
        EXPECT_LT(trap.result(), 0) << "trap " << i;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

INSTANTIATE_TEST_SUITE_P(, InitWithoutTheFile, on_every_machine(), MachineCaseName());

}  // namespace
}  // namespace hostkernel::testing
