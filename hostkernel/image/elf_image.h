#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace hostkernel {

struct LoadSegment {
    uint64_t address = 0;      // p_vaddr
    uint64_t memory_size = 0;  // p_memsz
    uint64_t file_offset = 0;  // p_offset
    uint64_t file_size = 0;    // p_filesz
    bool readable = false, writable = false, executable = false;
};

struct Symbol {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
};

// A static x86-64 ELF executable, read and checked before it is run.
class ElfImage {
public:
    // Fails, naming the file, unless it is a 64-bit little-endian x86-64
    // executable (ET_EXEC) with at least one loadable segment and no
    // interpreter.
    static Result<ElfImage> load(const std::filesystem::path &path);

    const std::filesystem::path &path() const { return path_; }
    uint64_t entry() const { return entry_; }
    const std::vector<LoadSegment> &segments() const { return segments_; }

    // The bytes a segment holds in the file (file_size of them).
    std::span<const std::byte> segment_bytes(const LoadSegment &segment) const;

    // "main+0x25" for an address inside a function symbol, "" when none.
    std::string symbolize(uint64_t address) const;

    // The address of a symbol, if the image has it.
    std::optional<uint64_t> symbol_address(std::string_view name) const;

private:
    std::filesystem::path path_;
    std::vector<std::byte> bytes_;
    uint64_t entry_ = 0;
    std::vector<LoadSegment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace hostkernel
