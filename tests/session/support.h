#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "kernel/request.h"
#include "machine/registers.h"
#include "captured_output.h"
#include "machines.h"
#include "session/session.h"

namespace hostkernel::testing {

// Where the build put the images and the executable under test.
std::filesystem::path init_image();
std::filesystem::path hostkernel_executable();
std::filesystem::path probe_image(std::string_view name);

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path &path, std::string_view content);
std::string read_file(const std::filesystem::path &path);

// One trap as the session saw it.
struct TrapRecord {
    Registers at_trap;
    Request request;
    Registers resumed;
    bool answered_by_observer = false;

    int64_t result() const { return static_cast<int64_t>(resumed.rax); }
};

struct RunOptions {
    bool strict = true;
    // Answers a trap instead of the services when it returns a value; it sees
    // the trap's index among all traps of the run.
    std::function<std::optional<int64_t>(const Registers &, const Request &, size_t)> answer;
    // Only a guard against a hanging machine: every run here ends by itself.
    std::chrono::milliseconds timeout{30000};
};

struct RunResult {
    Outcome outcome;
    std::string console;  // the bytes the console wrote, with colour
    std::vector<TrapRecord> traps;

    std::vector<uint64_t> services() const;
};

// Runs `image` on `machine` with `root` as the guest's file system, a
// coloured console and every trap recorded. Throws when it cannot start.
RunResult run_image(const MachineKind &machine, const std::filesystem::path &image,
                    const std::filesystem::path &root, const RunOptions &options = {});

// `text` as the console shows one run of it without a line feed: in 24-bit
// colour, then the reset.
std::string painted(std::string_view text, uint32_t foreground, uint32_t background = 0);

// A finished hostkernel process.
struct Finished {
    int status = -1;  // exit status, or 128 + the signal that killed it
    std::string out, err;
};

struct SpawnOptions {
    // A cap on the address space of hostkernel (and its guest), so that a
    // huge allocation fails instead of succeeding lazily.
    std::optional<uint64_t> address_space_limit;
    // A signal sent to hostkernel once it has had this long to start.
    struct Signal {
        int number;
        std::chrono::milliseconds after;
    };
    std::optional<Signal> signal = std::nullopt;
};

// Runs the hostkernel executable with `arguments` and waits for it.
Finished run_hostkernel(const std::vector<std::string> &arguments,
                        const SpawnOptions &options = {});

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace hostkernel::testing
