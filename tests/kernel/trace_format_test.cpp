/*
 * Checks how a trapped guest request becomes one line of trace text, and the errno names such a
 * line can end with. Each TraceCase holds the raw request words, the result and the whole expected
 * line; format_trap follows the addresses in those words into two pages of fake guest memory.
 * SetUp and the case table share these addresses, so moving a string means changing both.
 */
#include "trace/trace_format.h"

#include <string.h>

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace hostkernel {
namespace {

using testing::FakeGuestMemory;

constexpr uint64_t base = 0x10000;

struct TraceCase {
    const char *name;
    Request request;
    int64_t result;
    std::string line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TraceCase &c, std::ostream *out) { *out << c.name; }

class FormatTrap : public ::testing::TestWithParam<TraceCase> {
protected:
    FakeGuestMemory memory{base, 2 * FakeGuestMemory::page};

    void SetUp() override
    {
        // The explicit lengths keep a NUL inside each string: "333.txt" is 7 bytes and is stored
        // as 8. Without it the text would not end there.
        memory.put(base, std::string("The first application 'init.bin' started!\n\0", 44));
        memory.put(base + 0x100, std::string("333.txt\0", 8));
        memory.put(base + 0x200, std::string("exactly thirty-two bytes of text\0", 33));
        memory.put(base + 0x300, std::string("a\n\t\"\\\x1b\xc3\xa9\x7f\0", 10));
        // Five bytes up to the very end with no NUL, so the text runs into unreadable memory
        // before 32 bytes are seen; the line then shows the address 0x11ffb.
        memory.put(memory.end() - 5, "ab\ncd");
        // With the five bytes after them these make 40 readable bytes and no NUL. That is more
        // than the 32 a line shows, so the cut text appears although the call fails with EFAULT.
        memory.put(memory.end() - 40, std::string(35, 'x'));
    }
};

TEST_P(FormatTrap, DecodesTheWordsOfEachService)
{
    const TraceCase &c = GetParam();
    EXPECT_EQ(format_trap(c.request, c.result, memory), c.line);
}

constexpr uint64_t minus_one = ~uint64_t{0};
const uint64_t near_end = base + 2 * FakeGuestMemory::page;

// All ones prints as -1 for a descriptor but as 18446744073709551615 for a read count, and
// 0x100000003 stays in hex because it does not fit 32 bits. Words beyond a known service's
// arguments appear up to the last nonzero one, so a 7 in the eighth word brings the zeros before
// it along.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTrap,
    ::testing::Values(
        TraceCase{"PutStringCut", {1, {base, 0x00ff00, 0}}, 0,
                  "put_string(\"The first application 'init.bin'\"..., 0x00ff00, 0x000000) = 0"},
        TraceCase{"PutStringOf32Bytes", {1, {base + 0x200, 0xffffff, 0x123}}, 0,
                  "put_string(\"exactly thirty-two bytes of text\", 0xffffff, 0x000123) = 0"},
        TraceCase{"PutStringEscaped", {1, {base + 0x300, 0, 0}}, 0,
                  "put_string(\"a\\n\\t\\\"\\\\\\x1b\\xc3\\xa9\\x7f\", 0x000000, 0x000000) = 0"},
        TraceCase{"PutStringUnreadable", {1, {near_end - 5, 0xff8000, 0}}, -14,
                  "put_string(0x11ffb, 0xff8000, 0x000000) = -14 EFAULT (Bad address)"},
        TraceCase{"PutStringReadablePastWhatIsShown", {1, {near_end - 40, 0, 0}}, -14,
                  "put_string(\"" + std::string(32, 'x') +
                      "\"..., 0x000000, 0x000000) = -14 EFAULT (Bad address)"},
        TraceCase{"Open", {2, {base + 0x100, 0}}, 3, "open(\"333.txt\", 0) = 3"},
        TraceCase{"OpenNegativeOptions", {2, {base + 0x100, minus_one}}, 3,
                  "open(\"333.txt\", -1) = 3"},
        TraceCase{"OpenJunkOptions", {2, {base + 0x100, 0x100000000}}, 3,
                  "open(\"333.txt\", 0x100000000) = 3"},
        TraceCase{"OpenUnmapped", {2, {0, 0}}, -14, "open(0x0, 0) = -14 EFAULT (Bad address)"},
        TraceCase{"OpenExtraWord", {2, {base + 0x100, 0, 5}}, -22,
                  "open(\"333.txt\", 0, 0x5) = -22 EINVAL (Invalid argument)"},
        TraceCase{"Close", {3, {99}}, -9, "close(99) = -9 EBADF (Bad file descriptor)"},
        TraceCase{"CloseMinusOne", {3, {minus_one}}, -9,
                  "close(-1) = -9 EBADF (Bad file descriptor)"},
        TraceCase{"CloseUpperJunk", {3, {0x100000003}}, -9,
                  "close(0x100000003) = -9 EBADF (Bad file descriptor)"},
        TraceCase{"Read", {4, {3, 0x7ffd1c2e5a40, 128}}, 83, "read(3, 0x7ffd1c2e5a40, 128) = 83"},
        TraceCase{"ReadHugeCount", {4, {3, base, minus_one}}, 9,
                  "read(3, 0x10000, 18446744073709551615) = 9"},
        TraceCase{"Write", {5, {4, base, 55}}, 55, "write(4, 0x10000, 55) = 55"},
        TraceCase{"Lseek", {6, {3, static_cast<uint64_t>(-5), 2}}, 10, "lseek(3, -5, 2) = 10"},
        TraceCase{"LseekLastWordSent", {6, {3, 0, 0, 0, 0, 0, 0, 7}}, -22,
                  "lseek(3, 0, 0, 0x0, 0x0, 0x0, 0x0, 0x7) = -22 EINVAL (Invalid argument)"},
        TraceCase{"Unknown", {0x2a, {1}}, -38,
                  "syscall_0x2a(0x1, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0) = -38 ENOSYS (Function "
                  "not implemented)"},
        TraceCase{"UnnamedErrno", {3, {3}}, -200, "close(3) = -200"}),
    [](const auto &info) { return std::string(info.param.name); });

// The names and texts are our own so a trace does not change with the
// host's locale; they must still be the ones the C library has.
TEST(ErrnoName, AgreesWithTheCLibrary)
{
    for (int error = 1; error < 200; ++error) {
        const auto name = errno_name(error);
        if (!name)
            continue;
        EXPECT_EQ(name->name, strerrorname_np(error));
        EXPECT_EQ(name->description, strerrordesc_np(error));
    }
    // An empty table would pass the loop above, which skips numbers without a name; these must
    // have one.
    for (int error : {ENOENT, EBADF, EFAULT, EINVAL, ENOSYS, EMFILE, ENAMETOOLONG, EXDEV, EISDIR})
        EXPECT_TRUE(errno_name(error)) << error;
}

}  // namespace
}  // namespace hostkernel
