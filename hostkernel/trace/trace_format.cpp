/*
 * Turns one served request and its result into a line of text. format_trap asks decode which words
 * the service number gives meaning to and how to print them, then handles the remaining words and
 * the result itself. The small helpers print one word each; text_at is the one that reads guest
 * memory, so a put_string or open line shows what that memory holds when the line is built.
 */
#include "trace/trace_format.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "kernel/guest_text.h"

namespace hostkernel {

namespace {

constexpr size_t shown_text_bytes = 32;

std::string hex(uint64_t value)
{
    // "0x", at most 16 digits and the NUL make 19 bytes, so nothing is cut off.
    char out[24];
    std::snprintf(out, sizeof out, "0x%" PRIx64, value);
    return out;
}

std::string colour(uint64_t value)
{
    char out[24];
    // The width of six is a minimum: 0xff00 shows as 0x00ff00, while a word above 24 bits keeps
    // its extra digits.
    std::snprintf(out, sizeof out, "0x%06" PRIx64, value);
    return out;
}

std::string signed_decimal(uint64_t word)
{
    // An offset of -2 arrives as 0xfffffffffffffffe and shows as -2.
    return std::to_string(static_cast<int64_t>(word));
}

// A word that carries a guest int: the int when the word is one
// sign-extended, the raw word otherwise.
std::string int_word(uint64_t word)
{
    const auto value = static_cast<int64_t>(word);
    // 0xffffffffffffffff equals its low half sign-extended and shows as -1; 0xffffffff is
    // 4294967295 against -1, so it stays in hex.
    if (value == static_cast<int32_t>(value))
        return std::to_string(value);
    return hex(word);
}

std::string text_at(GuestMemory &memory, uint64_t address)
{
    // One byte past what is shown tells a text of exactly 32 bytes from a
    // longer one.
    const GuestText text = read_guest_text(memory, address, shown_text_bytes + 1);
    if (text.end == GuestText::End::terminated)
        return quote_text(text.bytes);
    // No NUL was found. With 32 bytes in hand the text is cut there; with fewer, the address is
    // shown rather than a fragment that would look whole.
    if (text.bytes.size() >= shown_text_bytes)
        return quote_text(std::string_view(text.bytes).substr(0, shown_text_bytes)) + "...";
    return hex(address);
}

struct Decoded {
    std::string name;
    std::vector<std::string> arguments;
    // How many leading words the arguments cover; format_trap starts looking for stray words from
    // here.
    size_t words_used = 0;
};

Decoded decode(const Request &request, GuestMemory &memory)
{
    const auto &w = request.words;
    switch (request.number) {
    case service_put_string:
        return {"put_string", {text_at(memory, w[0]), colour(w[1]), colour(w[2])}, 3};
    case service_open:
        return {"open", {text_at(memory, w[0]), int_word(w[1])}, 2};
    case service_close:
        return {"close", {int_word(w[0])}, 1};
    case service_read:
        return {"read", {int_word(w[0]), hex(w[1]), std::to_string(w[2])}, 3};
    case service_write:
        return {"write", {int_word(w[0]), hex(w[1]), std::to_string(w[2])}, 3};
    case service_lseek:
        return {"lseek", {int_word(w[0]), signed_decimal(w[1]), int_word(w[2])}, 3};
    default: {
        // Counting each word as used keeps format_trap from appending them a second time.
        Decoded unknown{"syscall_" + hex(request.number), {}, w.size()};
        for (uint64_t word : w)
            unknown.arguments.push_back(hex(word));
        return unknown;
    }
    }
}

}  // namespace

std::string quote_text(std::string_view bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "\"";
    for (char c : bytes) {
        // Where char is signed, a byte such as 0x9b would be negative, and the shift below would
        // give an index outside the digits.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                out += "\\x";
                out += digits[byte >> 4];
                out += digits[byte & 0xf];
            }
        }
    }
    out += '"';
    return out;
}

// Scans the table in order. The views refer to string literals, so the result stays valid after
// the call; an error without an entry leaves the trace line with the bare number.
std::optional<ErrnoName> errno_name(int error)
{
    struct Entry {
        int error;
        ErrnoName name;
    };
    static constexpr std::array<Entry, 24> table{{
        {EPERM, {"EPERM", "Operation not permitted"}},
        {ENOENT, {"ENOENT", "No such file or directory"}},
        {EINTR, {"EINTR", "Interrupted system call"}},
        {EIO, {"EIO", "Input/output error"}},
        {ENXIO, {"ENXIO", "No such device or address"}},
        {EBADF, {"EBADF", "Bad file descriptor"}},
        {EAGAIN, {"EAGAIN", "Resource temporarily unavailable"}},
        {ENOMEM, {"ENOMEM", "Cannot allocate memory"}},
        {EACCES, {"EACCES", "Permission denied"}},
        {EFAULT, {"EFAULT", "Bad address"}},
        {EXDEV, {"EXDEV", "Invalid cross-device link"}},
        {ENODEV, {"ENODEV", "No such device"}},
        {ENOTDIR, {"ENOTDIR", "Not a directory"}},
        {EISDIR, {"EISDIR", "Is a directory"}},
        {EINVAL, {"EINVAL", "Invalid argument"}},
        {EMFILE, {"EMFILE", "Too many open files"}},
        {ETXTBSY, {"ETXTBSY", "Text file busy"}},
        {EFBIG, {"EFBIG", "File too large"}},
        {ENOSPC, {"ENOSPC", "No space left on device"}},
        {EROFS, {"EROFS", "Read-only file system"}},
        {ENAMETOOLONG, {"ENAMETOOLONG", "File name too long"}},
        {ENOSYS, {"ENOSYS", "Function not implemented"}},
        {ELOOP, {"ELOOP", "Too many levels of symbolic links"}},
        {EOVERFLOW, {"EOVERFLOW", "Value too large for defined data type"}},
    }};
    for (const Entry &entry : table)
        if (entry.error == error)
            return entry.name;
    return std::nullopt;
}

std::string format_trap(const Request &request, int64_t result, GuestMemory &memory)
{
    Decoded decoded = decode(request, memory);
    // One past the last nonzero unused word, or words_used if there is none. For a close with
    // words 3, 0, 7 it goes from 1 to 3, and the line reads close(3, 0x0, 0x7).
    size_t last_nonzero = decoded.words_used;
    for (size_t i = decoded.words_used; i < request.words.size(); ++i)
        if (request.words[i] != 0)
            last_nonzero = i + 1;
    for (size_t i = decoded.words_used; i < last_nonzero; ++i)
        decoded.arguments.push_back(hex(request.words[i]));

    std::string line = decoded.name + "(";
    for (size_t i = 0; i < decoded.arguments.size(); ++i) {
        if (i > 0)
            line += ", ";
        line += decoded.arguments[i];
    }
    line += ") = " + std::to_string(result);
    // Linux reports errors as -4095 to -1. The bound also keeps the cast to int from losing bits.
    if (result < 0 && result >= -4095) {
        if (const auto name = errno_name(static_cast<int>(-result))) {
            line += " ";
            line += name->name;
            line += " (";
            line += name->description;
            line += ")";
        }
    }
    return line;
}

}  // namespace hostkernel
