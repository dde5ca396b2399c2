// The words on the trap: what the library and the gate put in the registers,
// and what they make of the kernel's result, seen by an observer that records
// every trap and may answer it itself.
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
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

// Words in hex, so that a failure shows which bytes went where.
template <size_t N>
std::string hex(const std::array<uint64_t, N> &words)
{
    std::string out;
    for (uint64_t word : words) {
        char text[24];
        std::snprintf(text, sizeof text, "%s0x%" PRIx64, out.empty() ? "" : " ", word);
        out += text;
    }
    return out;
}

// The trap a library call must make; a word left empty may hold anything
// (an address the probe does not know in advance).
struct ExpectedTrap {
    std::string call;
    uint64_t number;
    std::array<std::optional<uint64_t>, 8> words;
};

class LibraryWords : public OnMachine {};

TEST_P(LibraryWords, ArriveWidenedAsTheirTypesSay)
{
    TempDir root;
    const RunResult run = run_image(machine(), probe_image("words"), root.path());

    const ExpectedTrap expected[] = {
        {"close(-1)", 3, {~0ULL, 0, 0, 0, 0, 0, 0, 0}},
        {"lseek(3, -5, 0)", 6, {3, 0xfffffffffffffffbULL, 0, 0, 0, 0, 0, 0}},
        {"put_string with wide colours", 1,
         {std::nullopt, 0x1ff00ff00ULL, 0xff000000000000ffULL, 0, 0, 0, 0, 0}},
        {"syscall_invoke with eight distinct words", 0x7e,
         {0xa0a0a0a0a0a0a0a0ULL, 0xa1a1a1a1a1a1a1a1ULL, 0xa2a2a2a2a2a2a2a2ULL,
          0xa3a3a3a3a3a3a3a3ULL, 0xa4a4a4a4a4a4a4a4ULL, 0xa5a5a5a5a5a5a5a5ULL,
          0xa6a6a6a6a6a6a6a6ULL, 0xa7a7a7a7a7a7a7a7ULL}},
    };
    EXPECT_EQ(run.outcome.stop.kind, StopKind::idle) << run.outcome.stop.detail;
    ASSERT_EQ(run.traps.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].call);
        const Request &request = run.traps[i].request;
        EXPECT_EQ(request.number, expected[i].number);
        for (size_t w = 0; w < 8; ++w) {
            if (!expected[i].words[w])
                continue;
            EXPECT_EQ(request.words[w], *expected[i].words[w]) << "word " << w;
        }
    }

    // The gate's register table itself, not as the session decodes it.
    const Registers &gate = run.traps[3].at_trap;
    EXPECT_EQ(hex(std::array{gate.rax, gate.r8, gate.r9, gate.r10, gate.r11, gate.r12, gate.r13,
                             gate.r14, gate.r15}),
              hex(std::array<uint64_t, 9>{0x7e, 0xa0a0a0a0a0a0a0a0, 0xa1a1a1a1a1a1a1a1,
                                          0xa2a2a2a2a2a2a2a2, 0xa3a3a3a3a3a3a3a3,
                                          0xa4a4a4a4a4a4a4a4, 0xa5a5a5a5a5a5a5a5,
                                          0xa6a6a6a6a6a6a6a6, 0xa7a7a7a7a7a7a7a7}))
        << "rax r8 r9 r10 r11 r12 r13 r14 r15";
}

INSTANTIATE_TEST_SUITE_P(, LibraryWords, on_every_machine(), MachineCaseName());

// The results probe hands every result on: open's to close, read and lseek
// as the handle, read's as lseek's offset, lseek's as write's count.
struct ResultCase {
    std::string name;
    uint64_t open_answer;
    uint64_t handle_word;  // the int open returns, sign-extended
    uint64_t read_answer;
    uint64_t lseek_answer;
};

void PrintTo(const ResultCase &c, std::ostream *out) { *out << c.name; }

const ResultCase result_cases[] = {
    {"UpperHalfDropped", 0x1234567800000007ULL, 7, 0x8765432112345678ULL,
     0xfedcba9876543210ULL},
    {"NegativeLowHalf", 0x12345678fffffff9ULL, 0xfffffffffffffff9ULL, 0x0000000100000000ULL,
     0x0000000080000000ULL},
    {"LowHalfTopBitOnly", 0x0000000080000000ULL, 0xffffffff80000000ULL,
     0x7fffffff00000001ULL, 0xffffffffffffffffULL},
};

class LibraryResults : public OnMachineWith<ResultCase> {};

TEST_P(LibraryResults, OpenKeepsTheLowHalfAndTheOthersAllSixtyFourBits)
{
    const ResultCase &c = test_case();
    TempDir root;
    RunOptions options;
    options.answer = [&c](const Registers &, const Request &request,
                          size_t) -> std::optional<int64_t> {
        switch (request.number) {
        case service_open: return static_cast<int64_t>(c.open_answer);
        case service_read: return static_cast<int64_t>(c.read_answer);
        case service_lseek: return static_cast<int64_t>(c.lseek_answer);
        default: return 0;
        }
    };
    const RunResult run = run_image(machine(), probe_image("results"), root.path(), options);

    EXPECT_EQ(run.outcome.stop.kind, StopKind::idle) << run.outcome.stop.detail;
    ASSERT_THAT(run.services(), ElementsAre(2, 3, 4, 6, 5));
    EXPECT_EQ(run.traps[1].request.words[0], c.handle_word) << "close";
    EXPECT_EQ(run.traps[2].request.words[0], c.handle_word) << "read";
    EXPECT_EQ(run.traps[3].request.words[0], c.handle_word) << "lseek";
    EXPECT_EQ(run.traps[3].request.words[1], c.read_answer) << "lseek offset";
    EXPECT_EQ(run.traps[4].request.words[2], c.lseek_answer) << "write count";
}

INSTANTIATE_TEST_SUITE_P(, LibraryResults, on_every_machine(result_cases), MachineCaseName());

// The probe loads r12-r15 and rbx, calls close with them live, and reports
// what it finds afterwards in one trap: r12-r15, rbx, and how far rbp and
// rsp moved.
class PreservedRegisters : public OnMachine {};

TEST_P(PreservedRegisters, SurviveAKernelThatChangesEverythingElse)
{
    TempDir root;
    const RunResult run = run_image(machine(), probe_image("callee_saved"), root.path());

    EXPECT_EQ(run.outcome.stop.kind, StopKind::idle) << run.outcome.stop.detail;
    ASSERT_THAT(run.services(), ElementsAre(3, 0x7f));

    // Without this the check below would prove nothing: the strict kernel
    // does hand back other values in r12-r15.
    const TrapRecord &close = run.traps[0];
    EXPECT_NE(close.resumed.r12, close.at_trap.r12);
    EXPECT_NE(close.resumed.r13, close.at_trap.r13);
    EXPECT_NE(close.resumed.r14, close.at_trap.r14);
    EXPECT_NE(close.resumed.r15, close.at_trap.r15);

    EXPECT_EQ(hex(run.traps[1].request.words),
              hex(std::array<uint64_t, 8>{0x1212121212121212, 0x1313131313131313,
                                          0x1414141414141414, 0x1515151515151515,
                                          0x0b0b0b0b0b0b0b0b, 0, 0, 0}))
        << "r12 r13 r14 r15 rbx, how far rbp and rsp moved";
}

INSTANTIATE_TEST_SUITE_P(, PreservedRegisters, on_every_machine(), MachineCaseName());

}  // namespace
}  // namespace hostkernel::testing
