/*
 * Provides the two surroundings a kernel test needs: guest memory held in a vector, and a real
 * directory tree on the host. Memory transfers go byte by byte and stop at the first address that
 * does not allow them, returning the count so far, which lets tests place a fault at an exact
 * byte. Tests set up and inspect memory with put and get, which bypass the read-only range and the
 * page check.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "machine/guest_memory.h"

#include "captured_output.h"

namespace hostkernel::testing {

// Guest memory as one run of bytes at `base`: nothing is mapped outside it,
// and an optional range inside it is read-only. It also notes any access that
// spans two pages, which a real machine might only be able to fail as a whole.
class FakeGuestMemory : public GuestMemory {
public:
    static constexpr uint64_t page = 4096;

    FakeGuestMemory(uint64_t base, size_t size) : base_(base), bytes_(size) {}

    // The range is half-open, and a later call replaces the earlier one. It starts out empty, as 0
    // to 0.
    void make_read_only(uint64_t begin, uint64_t end)
    {
        read_only_begin_ = begin;
        read_only_end_ = end;
    }

    uint64_t base() const { return base_; }
    uint64_t end() const { return base_ + bytes_.size(); }

    void put(uint64_t address, std::string_view text)
    {
        // at() throws for an address outside the memory, so a mistake in a test's setup surfaces
        // here; an empty text touches nothing, whatever the address.
        for (size_t i = 0; i < text.size(); ++i)
            bytes_.at(address - base_ + i) = static_cast<std::byte>(text[i]);
    }

    std::string get(uint64_t address, size_t size) const
    {
        std::string out;
        for (size_t i = 0; i < size; ++i)
            out += static_cast<char>(bytes_.at(address - base_ + i));
        return out;
    }

    bool spanned_pages() const { return spanned_pages_; }

    size_t read(uint64_t address, std::span<std::byte> out) override
    {
        // Noted from the requested size before copying, so a request that crosses a page counts
        // even if the copy stops sooner.
        note(address, out.size());
        size_t done = 0;
        while (done < out.size() && mapped(address + done)) {
            out[done] = bytes_[address + done - base_];
            ++done;
        }
        return done;
    }

    size_t write(uint64_t address, std::span<const std::byte> in) override
    {
        note(address, in.size());
        size_t done = 0;
        while (done < in.size() && mapped(address + done) && !read_only(address + done)) {
            bytes_[address + done - base_] = in[done];
            ++done;
        }
        return done;
    }

private:
    // One unsigned comparison checks both ends: an address below the base wraps to a huge offset
    // and fails too.
    bool mapped(uint64_t address) const { return address - base_ < bytes_.size(); }
    bool read_only(uint64_t address) const
    {
        return address >= read_only_begin_ && address < read_only_end_;
    }
    void note(uint64_t address, size_t size)
    {
        // Compares the pages of the first and last byte. Without the size check, an empty access
        // at 4096 would compare pages 1 and 0 and be flagged.
        if (size > 0 && address / page != (address + size - 1) / page)
            spanned_pages_ = true;
    }

    uint64_t base_;
    std::vector<std::byte> bytes_;
    uint64_t read_only_begin_ = 0, read_only_end_ = 0;
    // Stays set once any access has crossed a page.
    bool spanned_pages_ = false;
};

// A fresh directory holding the guest's root and, beside it, a file the
// guest must never reach.
class TempRoot {
public:
    TempRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kernel-test-XXXXXX");
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        parent_ = pattern;
        std::filesystem::create_directory(root());
        write(outside(), "secret");
    }
    ~TempRoot()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    std::filesystem::path root() const { return parent_ / "root"; }
    std::filesystem::path outside() const { return parent_ / "secret.txt"; }

    UniqueFd open_root() const
    {
        // An O_PATH descriptor serves as a starting point for path lookups, not for reading. The
        // caller owns it.
        return UniqueFd(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    static void write(const std::filesystem::path &path, std::string_view content)
    {
        // Replaces any earlier content. The temporary stream closes at the end of the statement,
        // so the bytes are there for the next reader.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const std::filesystem::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path parent_;
};

}  // namespace hostkernel::testing
