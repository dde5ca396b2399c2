#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

// A client of the GDB Remote Serial Protocol, as far as driving QEMU's
// gdbstub needs: framing, registers, memory, hardware breakpoints, continue,
// step and interrupt. Every wait is bounded.
namespace hostkernel::gdb {

using Clock = std::chrono::steady_clock;

// Success or an Error, for operations without a value.
using Status = Result<std::monostate>;
inline Status ok() { return std::monostate{}; }

// --- Encoding ------------------------------------------------------------

// The modulo-256 sum of the bytes between '$' and '#'.
uint8_t checksum(std::string_view data);

// "$data#cc". `data` must already be escaped where it carries binary.
std::string frame(std::string_view data);

// Binary data as a packet carries it: '#', '$', '}' and '*' become '}'
// followed by the byte xor 0x20.
std::string escape_binary(std::span<const std::byte> data);
// The inverse; fails on a '}' with nothing after it.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(std::span<const std::byte> data);
std::string to_hex(uint64_t value);  // without leading zeros: "800000"
// Pairs of hex digits; fails on anything else, 'x' (unavailable) included.
std::optional<std::vector<std::byte>> from_hex(std::string_view text);

// One unit of what a stub sends: an acknowledgement or a packet.
struct Frame {
    enum class Kind { ack, nak, packet, notification };
    Kind kind = Kind::packet;
    std::string data;    // run-length encoding expanded, escapes kept
    bool intact = true;  // the checksum matched
};

// Splits the byte stream from a stub into frames. Bytes outside a packet
// that are not acknowledgements are line noise and dropped.
class FrameDecoder {
public:
    void feed(std::string_view bytes);
    std::optional<Frame> next();

private:
    std::string buffer_;
};

// Expands "c*n": n - 29 more copies of c. An escape pair ("}x") is never
// the start of a run. Fails on a run with nothing to repeat.
std::optional<std::string> expand_runs(std::string_view data);

// --- Target description --------------------------------------------------

struct RegisterInfo {
    std::string name;
    int number = 0;     // the register's number in 'p'/'P' and the order of 'g'
    int bits = 0;
    size_t offset = 0;  // where its bytes start in a 'g' reply
};

// The registers a target description names, in 'g' order with their byte
// offsets. `fetch` supplies the documents that xi:include names.
Result<std::vector<RegisterInfo>> parse_target_description(
    std::string_view xml, const std::function<Result<std::string>(std::string_view)> &fetch);

// The raw contents of a 'g' reply, read and written by register.
class RegisterFile {
public:
    RegisterFile() = default;
    explicit RegisterFile(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

    // Little-endian, up to 64 bits; registers wider than that are not read
    // through here.
    uint64_t get(const RegisterInfo &reg) const;
    void set(const RegisterInfo &reg, uint64_t value);

    std::span<const std::byte> bytes() const { return bytes_; }
    bool operator==(const RegisterFile &) const = default;

private:
    std::vector<std::byte> bytes_;
};

// --- The client ------------------------------------------------------------

struct RemoteOptions {
    // How long any one reply may take: a stub that is alive answers in
    // milliseconds, so this only bounds how long a dead one holds us up.
    std::chrono::milliseconds reply_timeout{5000};
    // Describes the stub in errors: "QEMU's gdbstub".
    std::string peer_name = "the gdbstub";
};

// How a wait for the target to stop ended.
struct StopWait {
    enum class Outcome { stopped, timed_out, woken };
    Outcome outcome = Outcome::stopped;
    std::string reply;  // the stop reply ("T05thread:01;", "W00", ...) when stopped
};

class Remote {
public:
    // Negotiates over a connected stream socket: features, no-ack mode, and
    // the register layout from the target description.
    static Result<Remote> open(UniqueFd socket, const RemoteOptions &options);

    // A stream socket connected to a listening Unix socket.
    static Result<UniqueFd> connect_unix(const std::filesystem::path &path);

    // Sends one packet and returns its reply. Stop replies that arrive
    // unasked (an interrupt that crossed a breakpoint) are dropped.
    Result<std::string> request(std::string_view data);

    const std::vector<RegisterInfo> &registers() const { return registers_; }
    const RegisterInfo *find_register(std::string_view name) const;
    size_t packet_size() const { return packet_size_; }

    Result<RegisterFile> read_registers();
    Status write_registers(const RegisterFile &file);

    // Reads up to out.size() bytes; returns how many the stub gave before
    // it refused (unmapped memory, for instance).
    Result<size_t> read_memory(uint64_t address, std::span<std::byte> out);
    Status write_memory(uint64_t address, std::span<const std::byte> in);

    // Hardware breakpoints: they leave guest memory alone, so a loader that
    // copies code over the address cannot wipe them out.
    Status insert_breakpoint(uint64_t address);
    Status remove_breakpoint(uint64_t address);

    // Start the target; its stop reply is collected with wait_stop.
    Status resume();
    Status step();
    // Asks a running target to stop (the 0x03 byte); it answers with a stop
    // reply.
    Status interrupt();

    // Waits for a stop reply until `until`, or until `wake_fd` (if >= 0)
    // becomes readable.
    Result<StopWait> wait_stop(Clock::time_point until, int wake_fd = -1);

    // An interrupt answered with its stop reply, within the reply timeout.
    Result<std::string> interrupt_and_wait();

private:
    Remote(UniqueFd socket, const RemoteOptions &options);

    Status send(std::string_view data);
    Status write_all(std::string_view bytes);
    // The next packet, until `until` or `wake_fd`; nullopt when either came
    // first.
    Result<std::optional<std::string>> receive(Clock::time_point until, int wake_fd = -1,
                                               bool *woken = nullptr);
    Result<std::string> receive_reply(std::string_view request);
    Status negotiate();
    Status expect_ok(std::string_view data);
    Error failure(std::string_view what) const;

    UniqueFd socket_;
    RemoteOptions options_;
    FrameDecoder decoder_;
    bool acknowledging_ = true;
    std::string last_sent_;  // for a stub that asks for it again ('-')
    size_t packet_size_ = 400;
    std::vector<RegisterInfo> registers_;
    size_t register_bytes_ = 0;
};

// Whether a packet is a stop reply rather than the answer to a request.
bool is_stop_reply(std::string_view packet);

}  // namespace hostkernel::gdb
