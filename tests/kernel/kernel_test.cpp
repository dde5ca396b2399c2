/*
 * Drives Kernel::serve with raw request words and checks three things against each other: the
 * returned result, the bytes in guest memory and the files on the host. The KernelTest fixture
 * gives each test a new root, console, kernel and memory, so the first handle opened is 3. Its
 * helpers place arguments in guest memory and build the request. Tests on it also fail at teardown
 * if the kernel accessed guest memory across a page boundary in one go.
 */
#include "kernel/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"

namespace hostkernel {
namespace {

using testing::CapturedOutput;
using testing::FakeGuestMemory;
using testing::TempRoot;

constexpr uint64_t base = 0x400000;
// 80 pages are 0x50000 bytes, which leaves 0x40000 (262144) from buffer_at on, room for the
// 200000-byte transfer below.
constexpr size_t memory_size = 80 * FakeGuestMemory::page;
constexpr uint64_t path_at = base;                 // where the tests put paths and texts
constexpr uint64_t buffer_at = base + 0x10000;     // and the buffers of read and write

// Distinct bytes at every offset, so a misplaced chunk shows.
std::string pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

class KernelTest : public ::testing::Test {
protected:
    // Holds the kernel to splitting its accesses at page boundaries, in whatever the test did
    // through this memory.
    void TearDown() override { EXPECT_FALSE(memory.spanned_pages()); }

    int64_t call(uint64_t number, uint64_t w0 = 0, uint64_t w1 = 0, uint64_t w2 = 0)
    {
        // The words not named here are zero, which the kernel demands of words a service does not
        // use.
        return kernel.serve(Request{number, {w0, w1, w2}}, memory);
    }

    // Overwrites guest memory at `at` with the path and its NUL, then opens with zero options.
    // Tests that need other bytes there must place them afterwards.
    int64_t open(std::string_view path, uint64_t at = path_at)
    {
        memory.put(at, std::string(path) + '\0');
        return call(service_open, at);
    }

    // Moving by 0 from the current offset reports it without changing it.
    int64_t position(int64_t handle) { return call(service_lseek, handle, 0, SEEK_CUR); }

    void file(std::string_view name, std::string_view content)
    {
        TempRoot::write(root.root() / name, content);
    }
    std::string file(std::string_view name) { return TempRoot::read(root.root() / name); }

    // The order matters: console is built on output's descriptor, and kernel on root and console,
    // so they must come first.
    TempRoot root;
    CapturedOutput output;
    Console console{output.fd(), false};
    Kernel kernel{root.open_root(), console};
    FakeGuestMemory memory{base, memory_size};
};

// What init.bin does, step by step.
TEST_F(KernelTest, OpenReadWriteSeekCloseAgainstARealFile)
{
    const std::string original = "line one\nline two\n";
    const std::string replacement = "The first application 'init.bin' started successfully!\n";
    file("333.txt", original);

    const int64_t fd = open("333.txt");
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(call(service_read, fd, buffer_at, 128), static_cast<int64_t>(original.size()));
    EXPECT_EQ(memory.get(buffer_at, original.size()), original);
    // The first read took all 18 bytes, so the file stands at its end and a read gives 0, not an
    // error.
    EXPECT_EQ(call(service_read, fd, buffer_at, 128), 0);

    // Reads and writes share one offset, so the write would otherwise append. The 55 new bytes
    // cover the 18 old ones, and nothing of the original remains to be cut off.
    EXPECT_EQ(call(service_lseek, fd, 0, SEEK_SET), 0);
    memory.put(buffer_at, replacement);
    EXPECT_EQ(call(service_write, fd, buffer_at, replacement.size()),
              static_cast<int64_t>(replacement.size()));
    EXPECT_EQ(file("333.txt"), replacement);

    EXPECT_EQ(call(service_lseek, fd, 0, SEEK_SET), 0);
    // Into another page than before, so the bytes compared cannot be those that put left at
    // buffer_at.
    EXPECT_EQ(call(service_read, fd, buffer_at + 0x1000, 128),
              static_cast<int64_t>(replacement.size()));
    EXPECT_EQ(memory.get(buffer_at + 0x1000, replacement.size()), replacement);

    EXPECT_EQ(call(service_close, fd), 0);
    EXPECT_EQ(call(service_close, fd), -EBADF);
    EXPECT_EQ(call(service_read, fd, buffer_at, 128), -EBADF);
}

TEST_F(KernelTest, HandlesAreTheLowestFreeNumbersUpToTheLimit)
{
    file("f", "x");
    // 64 handles, 3 to 66, may be open at once.
    for (int64_t expected = 3; expected < 3 + 64; ++expected)
        ASSERT_EQ(open("f"), expected);
    EXPECT_EQ(open("f"), -EMFILE);

    EXPECT_EQ(call(service_close, 10), 0);
    EXPECT_EQ(call(service_close, 20), 0);
    // 10 comes back before 20 though 20 was closed last: the lowest number wins, not the latest
    // freed.
    EXPECT_EQ(open("f"), 10);
    EXPECT_EQ(open("f"), 20);
    EXPECT_EQ(open("f"), -EMFILE);
}

TEST_F(KernelTest, ATransferLargerThanOneChunkArrivesWhole)
{
    const std::string content = pattern(200000);
    file("big", content);
    const int64_t fd = open("big");
    // Off a page boundary, so every chunk is cut at pages.
    const uint64_t at = buffer_at + 123;
    // Asks for 1000 bytes more than the file has, so the end of the file ends the transfer.
    EXPECT_EQ(call(service_read, fd, at, content.size() + 1000),
              static_cast<int64_t>(content.size()));
    EXPECT_EQ(memory.get(at, content.size()), content);

    // Opening does not create files, so the target has to exist first. The source is the guest
    // memory the read above has just filled.
    file("copy", "");
    const int64_t out = open("copy");
    EXPECT_EQ(call(service_write, out, at, content.size()), static_cast<int64_t>(content.size()));
    EXPECT_EQ(file("copy"), content);
}

// Counts beyond what Linux serves in one go are clamped, and never sized into
// a host buffer: the transfer ends where the file or the guest memory does.
TEST_F(KernelTest, HugeCountsEndAtTheFileOrTheMemory)
{
    file("small", "tiny file");
    const int64_t fd = open("small");
    // The largest count served, one more, and all bits set; the nine bytes of the file end each
    // read.
    for (uint64_t count : {uint64_t{0x7ffff000}, uint64_t{0x7ffff001}, ~uint64_t{0}}) {
        EXPECT_EQ(call(service_lseek, fd, 0, SEEK_SET), 0);
        EXPECT_EQ(call(service_read, fd, buffer_at, count), 9) << count;
    }

    file("out", "");
    const int64_t out = open("out");
    // The start address plus this count wraps around 64 bits, so a range check that simply added
    // them would go wrong. The last 5000 mapped bytes must still be written.
    EXPECT_EQ(call(service_write, out, memory.end() - 5000, ~uint64_t{0}), 5000);
    EXPECT_EQ(file("out").size(), 5000u);
}

// Takes every byte it is given and keeps none: a guest buffer as large as
// any count, so the clamp itself shows.
class SinkMemory : public GuestMemory {
public:
    size_t read(uint64_t, std::span<std::byte> out) override { return out.size(); }
    size_t write(uint64_t, std::span<const std::byte> in) override { return in.size(); }
};

TEST_F(KernelTest, CountsAreClampedAsLinuxDoes)
{
    file("sparse", "");
    // 0x90000000 is larger than the clamp of 0x7ffff000, so the file does not end the read first.
    // Extending the file this way writes no data.
    std::filesystem::resize_file(root.root() / "sparse", uint64_t{0x90000000});
    const int64_t fd = open("sparse");
    SinkMemory sink;
    EXPECT_EQ(kernel.serve(Request{service_read, {static_cast<uint64_t>(fd), 0x1000, ~uint64_t{0}}},
                           sink),
              0x7ffff000);
    // The offset must agree with the clamped result, not with the size of the file.
    EXPECT_EQ(position(fd), 0x7ffff000);
}

struct PartialCase {
    const char *name;
    uint64_t boundary_offset;  // where, from the buffer's start, the guest memory stops
    bool unmapped;             // the memory stops being mapped there; else it turns read-only
    uint64_t count;
    int64_t expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PartialCase &c, std::ostream *out) { *out << c.name; }

class PartialRead : public KernelTest, public ::testing::WithParamInterface<PartialCase> {};

// The result is exactly what reached the guest, and the file stands just
// after it, so the guest's next read continues where this one really ended.
TEST_P(PartialRead, StopsAtTheFirstUnwritableByteAndLeavesTheFileThere)
{
    const PartialCase &c = GetParam();
    const std::string content = pattern(150000);
    file("data", content);
    const int64_t fd = open("data");
    // The read-only boundary lies on a page edge, 0x20000 past buffer_at, which leaves room for
    // the largest offset of 70000.
    const uint64_t boundary = c.unmapped ? memory.end() : buffer_at + 0x20000;
    // Exactly boundary_offset bytes can be stored from here: 100 gives a result of 100, and 0
    // makes the very first byte fail.
    const uint64_t at = boundary - c.boundary_offset;
    if (!c.unmapped)
        memory.make_read_only(boundary, memory.end());

    EXPECT_EQ(call(service_read, fd, at, c.count), c.expected);
    // An error means that nothing arrived, so the offset must still be 0.
    const size_t got = c.expected > 0 ? static_cast<size_t>(c.expected) : 0;
    EXPECT_EQ(memory.get(at, got), content.substr(0, got));
    EXPECT_EQ(position(fd), static_cast<int64_t>(got));

    // The next read, into writable memory, must continue at content[got]. Bytes taken from the
    // file but not delivered to the guest would show up here as a gap.
    EXPECT_EQ(call(service_read, fd, base, 64), 64);
    EXPECT_EQ(memory.get(base, 64), content.substr(got, 64));
}

// A fault after some bytes gives their count; -EFAULT is left for the cases where not one byte
// could be stored. Each count is larger than what fits, and the file is longer than any expected
// result, so the memory decides where the read ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialRead,
    ::testing::Values(PartialCase{"IntoReadOnlyMidPage", 100, false, 1000, 100},
                      PartialCase{"IntoReadOnlyAtPage", 4096, false, 10000, 4096},
                      PartialCase{"IntoReadOnlyInSecondChunk", 70000, false, 100000, 70000},
                      PartialCase{"IntoUnmappedMidPage", 300, true, 1000, 300},
                      PartialCase{"IntoUnmappedWithHugeCount", 5000, true, ~uint64_t{0}, 5000},
                      PartialCase{"AllReadOnly", 0, false, 100, -EFAULT},
                      PartialCase{"AllUnmapped", 0, true, 100, -EFAULT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelTest, PartialWriteStoresOnlyWhatItReports)
{
    file("out", "");
    const int64_t fd = open("out");
    const std::string content = pattern(70300);
    // The content ends on the last mapped byte, so the 50 extra bytes asked for below are
    // unmapped.
    const uint64_t at = memory.end() - content.size();
    memory.put(at, content);

    EXPECT_EQ(call(service_write, fd, at, content.size() + 50),
              static_cast<int64_t>(content.size()));
    EXPECT_EQ(file("out"), content);

    // Neither start address is mapped. With no byte to take, the result is an error and the file
    // stays as it was.
    EXPECT_EQ(call(service_write, fd, memory.end(), 10), -EFAULT);
    EXPECT_EQ(call(service_write, fd, 0, 10), -EFAULT);
    EXPECT_EQ(file("out"), content);

    // Read-only guest memory is still readable.
    memory.make_read_only(at, memory.end());
    // The file stands at 70300 after the first write, so rewind to make the next one land on known
    // bytes.
    EXPECT_EQ(call(service_lseek, fd, 0, SEEK_SET), 0);
    EXPECT_EQ(call(service_write, fd, at, 5), 5);
    EXPECT_EQ(file("out").substr(0, 5), content.substr(0, 5));
}

TEST_F(KernelTest, LseekFollowsTheHostAndRefusesOddWhence)
{
    file("ten", "0123456789");
    const int64_t fd = open("ten");
    struct Case {
        uint64_t offset, whence;
        int64_t expected;
    };
    // The loop starts each case from offset 4, so -2 from there gives 2. In the ten-byte file, -3
    // from the end gives 7 and -11 would land at -1, which is refused; 1000 is past the end and
    // allowed. Whence 3 is SEEK_DATA on Linux, which the host would know but the kernel refuses.
    const Case cases[] = {
        {5, SEEK_SET, 5},
        {static_cast<uint64_t>(-2), SEEK_CUR, 2},
        {0, SEEK_END, 10},
        {static_cast<uint64_t>(-3), SEEK_END, 7},
        {1000, SEEK_SET, 1000},
        {static_cast<uint64_t>(-1), SEEK_SET, -EINVAL},
        {static_cast<uint64_t>(-11), SEEK_END, -EINVAL},
        {0, 3, -EINVAL},
        {0, static_cast<uint64_t>(-1), -EINVAL},
        {0, 0x100000000, -EINVAL},  // SEEK_SET with junk in the upper half
    };
    for (const Case &c : cases) {
        EXPECT_EQ(call(service_lseek, fd, 4, SEEK_SET), 4);
        EXPECT_EQ(call(service_lseek, fd, c.offset, c.whence), c.expected)
            << c.offset << " " << c.whence;
        if (c.expected < 0) {
            // A refused seek must not have moved the file.
            EXPECT_EQ(position(fd), 4);
        }
    }
}

TEST_F(KernelTest, WordsThatAreNoOpenHandleAreBadHandles)
{
    file("f", "content");
    ASSERT_EQ(open("f"), 3);
    // With 3 as the one open handle, 4 and 66 are free slots and 67 is the first number past the
    // limit. The last two words have 3 in their low half, so a kernel that cut words to 32 bits
    // would act on the open file.
    const uint64_t words[] = {0,  1,  2, 4, 66, 67, ~uint64_t{0}, 0x80000003,
                              0x100000003, 0xffffffff00000003};
    for (uint64_t word : words) {
        EXPECT_EQ(call(service_read, word, buffer_at, 4), -EBADF) << std::hex << word;
        EXPECT_EQ(call(service_write, word, buffer_at, 4), -EBADF) << std::hex << word;
        EXPECT_EQ(call(service_lseek, word, 0, SEEK_SET), -EBADF) << std::hex << word;
        EXPECT_EQ(call(service_close, word), -EBADF) << std::hex << word;
    }
    EXPECT_EQ(file("f"), "content");
    // Succeeds only if none of the refused closes above hit handle 3.
    EXPECT_EQ(call(service_close, 3), 0);
}

TEST_F(KernelTest, UnknownServicesAndNonzeroUnusedWordsAreRefused)
{
    for (uint64_t number : {uint64_t{0}, uint64_t{7}, uint64_t{0x2a}, uint64_t{0x100000001},
                            ~uint64_t{0}})
        EXPECT_EQ(kernel.serve(Request{number, {}}, memory), -ENOSYS) << number;

    file("f", "content");
    const int64_t fd = open("f");
    memory.put(path_at, std::string("f\0", 2));
    memory.put(buffer_at, "XYZW");
    struct Valid {
        uint64_t number;
        std::array<uint64_t, 3> words;
        size_t used;
    };
    // With zeros in the unused words these requests are valid, so the single word set below is the
    // reason for each refusal.
    const Valid services[] = {
        {service_put_string, {path_at, 0xffffff, 0}, 3},
        {service_open, {path_at, 0, 0}, 2},
        {service_close, {static_cast<uint64_t>(fd), 0, 0}, 1},
        {service_read, {static_cast<uint64_t>(fd), buffer_at, 4}, 3},
        {service_write, {static_cast<uint64_t>(fd), buffer_at, 4}, 3},
        {service_lseek, {static_cast<uint64_t>(fd), 2, SEEK_SET}, 3},
    };
    for (const Valid &s : services) {
        // A request has eight words: close, which uses one, is tried with each of words 1 to 7
        // set, and put_string with words 3 to 7.
        for (size_t unused = s.used; unused < 8; ++unused) {
            Request request{s.number, {}};
            std::copy(s.words.begin(), s.words.end(), request.words.begin());
            request.words[unused] = 1;
            EXPECT_EQ(kernel.serve(request, memory), -EINVAL)
                << "service " << s.number << " word " << unused;
        }
    }
    // None of them had any effect.
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(file("f"), "content");
    // Offset 0 shows that no read, write or seek went through.
    EXPECT_EQ(position(fd), 0);
    // A close that took effect would make this open return fd again; an open that took effect
    // would push it beyond fd + 1.
    EXPECT_EQ(open("f"), fd + 1);
}

struct PathCase {
    const char *path;
    int64_t expected;  // 0: opens
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PathCase &c, std::ostream *out) { *out << c.path; }

class OpenPath : public KernelTest, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override
    {
        // The links cover a relative and an absolute way out of the root, a target inside it and a
        // target that does not exist.
        file("inside.txt", "inside");
        std::filesystem::create_directory(root.root() / "dir");
        std::filesystem::create_symlink("../secret.txt", root.root() / "up_link");
        std::filesystem::create_symlink(root.outside(), root.root() / "absolute_link");
        std::filesystem::create_symlink("inside.txt", root.root() / "inner_link");
        std::filesystem::create_symlink("missing", root.root() / "dangling");
        ASSERT_EQ(::mkfifo((root.root() / "fifo").c_str(), 0600), 0);
        TempRoot::write(root.root() / "dir" / "nested.txt", "nested");
    }
};

// Whatever the path, the guest sees only its root, and a refused open leaves
// no trace there or beside it.
TEST_P(OpenPath, ResolvesOnlyBeneathTheRoot)
{
    const PathCase &c = GetParam();
    // The outside file's absolute path is known only at run time, so the table holds a placeholder
    // for it.
    const std::string path =
        std::string_view(c.path) == "ABSOLUTE" ? root.outside().string() : c.path;
    // Counts the root's direct entries, to catch a refused open that creates something; the empty
    // braces give the end iterator.
    const auto before = std::distance(std::filesystem::directory_iterator(root.root()), {});

    const int64_t result = open(path);
    if (c.expected == 0) {
        EXPECT_EQ(result, 3);
        // An opened file must be writable too. The byte written is the first of the path itself,
        // which open left at path_at.
        EXPECT_EQ(call(service_write, result, path_at, 1), 1);
    } else {
        EXPECT_EQ(result, c.expected);
        // 3 would have been the first handle given out, so a refused open must not have taken it.
        EXPECT_EQ(call(service_close, 3), -EBADF);
    }
    EXPECT_EQ(TempRoot::read(root.outside()), "secret");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.root()), {}), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenPath,
    ::testing::Values(PathCase{"inside.txt", 0}, PathCase{"dir/nested.txt", 0},
                      PathCase{"dir/../inside.txt", 0}, PathCase{"./inner_link", 0},
                      PathCase{"../secret.txt", -EXDEV}, PathCase{"dir/../../secret.txt", -EXDEV},
                      PathCase{"ABSOLUTE", -EXDEV}, PathCase{"/inside.txt", -EXDEV},
                      PathCase{"up_link", -EXDEV}, PathCase{"absolute_link", -EXDEV},
                      PathCase{"missing.txt", -ENOENT}, PathCase{"dangling", -ENOENT},
                      PathCase{"", -ENOENT}, PathCase{"dir", -EISDIR},
                      PathCase{"inside.txt/", -ENOTDIR}, PathCase{"fifo", -EINVAL}),
    [](const auto &info) {
        // Test names may hold just letters, digits and underscores and must be unique. The index
        // keeps them apart and gives the empty path a name, "12_".
        std::string name;
        for (char c : std::string_view(info.param.path))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return std::to_string(info.index) + "_" + name;
    });

// Paths are read up to their NUL, page by page, and no further than Linux would.
TEST_F(KernelTest, PathsAreReadUpToTheirNulWithinTheLimit)
{
    std::filesystem::create_directories(root.root() / "d");
    file("d/f", "x");
    const uint64_t page_end = base + 2 * FakeGuestMemory::page;
    struct Case {
        const char *name;
        uint64_t at;
        std::string bytes;  // placed at `at`; no NUL is added
        int64_t expected;
    };
    // 4095 bytes naming d/f: the longest path Linux takes, with its NUL.
    std::string longest;
    // 2046 times "./" is 4092 bytes and "d/f" adds 3, making 4095. Each "./" stays in the same
    // directory, so the path still names d/f.
    for (int i = 0; i < 2046; ++i)
        longest += "./";
    longest += "d/f";
    // Files opened here stay open, so the successes give 3, 4 and 5 in turn. The last two cases
    // show which limit comes first: after 4096 bytes without a NUL the path is too long, whatever
    // follows, while after 4095 the next byte has to be read and faults.
    const Case cases[] = {
        {"across a page", page_end - 2, std::string("d/f\0", 4), 3},
        {"NUL as the last mapped byte", memory.end() - 4, std::string("d/f\0", 4), 4},
        {"runs into unmapped memory", memory.end() - 3, "d/f", -EFAULT},
        {"unmapped address", 0x1000, "", -EFAULT},
        {"4095 bytes, then NUL", base, longest + '\0', 5},
        {"4096 bytes without NUL", base, longest + 'x', -ENAMETOOLONG},
        {"4096 bytes, then unmapped", memory.end() - 4096, longest + 'x', -ENAMETOOLONG},
        {"4095 bytes, then unmapped", memory.end() - 4095, longest, -EFAULT},
    };
    for (const Case &c : cases) {
        // put would throw for the unmapped address, which has no bytes to place anyway.
        if (c.at >= base)
            memory.put(c.at, c.bytes);
        EXPECT_EQ(call(service_open, c.at), c.expected) << c.name;
    }
}

// Adds a second kernel whose console has colour. It shares the root and guest memory with the
// first, but the call helper still goes to the plain one, so tests reach this one through serve.
class PutStringTest : public KernelTest {
protected:
    CapturedOutput coloured_output;
    Console coloured{coloured_output.fd(), true};
    Kernel coloured_kernel{root.open_root(), coloured};
};

TEST_F(PutStringTest, ShowsTheTextUpToItsNulInItsColours)
{
    const std::string text = "Hello\n\x1b[2J world";
    // Three bytes before a page edge, so the text has to be put together from two pages.
    const uint64_t across_a_page = base + 2 * FakeGuestMemory::page - 3;
    memory.put(across_a_page, text + '\0');
    EXPECT_EQ(coloured_kernel.serve(Request{service_put_string, {across_a_page, 0x00ff00, 0x123456}},
                                    memory),
              0);
    EXPECT_EQ(coloured_output.text(), render_console_text(text, 0x00ff00, 0x123456, true));
}

TEST_F(PutStringTest, ShowsAtMost64KiBOfAnUnterminatedText)
{
    // Longer than the 65536 bytes shown. Cutting the text counts as success, and its lower-case
    // letters pass through rendering unchanged, so the output can be compared directly.
    const std::string text = pattern(70000);
    memory.put(base, text);
    EXPECT_EQ(call(service_put_string, base, 0, 0), 0);
    EXPECT_EQ(output.text(), text.substr(0, 65536));
}

TEST_F(PutStringTest, RefusedTextsShowNothing)
{
    // These five bytes end at the last mapped one with no NUL, so the fault comes after some text
    // has been read; none of it may appear.
    memory.put(memory.end() - 5, "abcde");
    memory.put(base, std::string("fine\0", 5));
    struct Case {
        const char *name;
        std::array<uint64_t, 3> words;
        int64_t expected;
    };
    // The colour cases point at a readable text, so the colour alone causes the refusal: 0x1000000
    // is one above the largest 24-bit value.
    const Case cases[] = {
        {"runs into unmapped memory", {memory.end() - 5, 0, 0}, -EFAULT},
        {"unmapped address", {0, 0, 0}, -EFAULT},
        {"foreground above 24 bits", {base, 0x1000000, 0}, -EINVAL},
        {"background above 24 bits", {base, 0, 0xff000000}, -EINVAL},
    };
    for (const Case &c : cases) {
        Request request{service_put_string, {}};
        std::copy(c.words.begin(), c.words.end(), request.words.begin());
        EXPECT_EQ(coloured_kernel.serve(request, memory), c.expected) << c.name;
    }
    EXPECT_EQ(coloured_output.text(), "");
}

}  // namespace
}  // namespace hostkernel
