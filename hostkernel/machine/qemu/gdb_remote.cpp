/*
 * Speaks the client side of the GDB remote protocol over a stream socket. Outgoing text is framed
 * with a checksum and sent; incoming bytes collect in the decoder, and receive turns them into
 * packets while dealing with acknowledgements. Queries go through request, which pairs one packet
 * with one reply, whereas resume and step only send, and wait_stop collects the answer later.
 * negotiate has to run first, because packet size, acknowledgement mode and register layout, which
 * the other calls rely on, are settled there.
 */
#include "machine/qemu/gdb_remote.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace hostkernel::gdb {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// Returns -1 for anything that is not a hex digit; callers test for that before they shift the
// value into a result.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool all_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Packets are quoted in errors; binary or huge ones are cut short.
std::string quote(std::string_view packet)
{
    std::string out = "'";
    for (char c : packet.substr(0, 48))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (packet.size() > 48)
        out += "...";
    return out + "'";
}

std::optional<uint64_t> parse_hex_number(std::string_view text)
{
    // Sixteen digits fill 64 bits exactly, so the length limit is what keeps the shifts below from
    // losing high digits.
    if (text.empty() || text.size() > 16 || !all_hex(text))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text)
        value = value << 4 | uint64_t(hex_value(c));
    return value;
}

// --- A small reader for target descriptions --------------------------------
//
// Target descriptions are simple XML: the only things that matter are <reg>
// elements and <xi:include>, in document order. Comments have to go first,
// since QEMU's files comment out whole <reg> elements.

std::string strip_comments(std::string_view xml)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t open = xml.find("<!--", at);
        if (open == std::string_view::npos) {
            out += xml.substr(at);
            return out;
        }
        out += xml.substr(at, open - at);
        // The search starts past the four characters of the opening mark, so that its own dashes
        // cannot serve as the end of the comment. An unterminated comment swallows the rest of the
        // text.
        size_t close = xml.find("-->", open + 4);
        if (close == std::string_view::npos)
            return out;
        at = close + 3;
    }
}

std::optional<std::string> attribute(std::string_view tag, std::string_view name)
{
    size_t at = 0;
    while ((at = tag.find(name, at)) != std::string_view::npos) {
        // A match counts only after white space, so looking for "name" does not stop inside
        // "altname". An equals sign must follow as well; otherwise the search goes on behind the
        // match.
        bool starts = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' ||
                                 tag[at - 1] == '\n' || tag[at - 1] == '\r');
        size_t after = at + name.size();
        while (after < tag.size() && tag[after] == ' ')
            ++after;
        if (starts && after < tag.size() && tag[after] == '=') {
            ++after;
            while (after < tag.size() && tag[after] == ' ')
                ++after;
            if (after < tag.size() && (tag[after] == '"' || tag[after] == '\'')) {
                size_t end = tag.find(tag[after], after + 1);
                if (end != std::string_view::npos)
                    return std::string(tag.substr(after + 1, end - after - 1));
            }
            return std::nullopt;
        }
        at = after;
    }
    return std::nullopt;
}

std::optional<int> decimal(const std::optional<std::string> &text)
{
    // Six digits at most keep the value below a million, far from overflowing an int. Signs and
    // spaces are refused, and a missing attribute gives the same empty result as a malformed one.
    if (!text || text->empty() || text->size() > 6)
        return std::nullopt;
    int value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Walks the tags in document order and calls itself for each include at the place where it stands.
// next_number is shared by reference across all levels, so numbering continues from an included
// file into the text after it. The depth limit also ends a document that includes itself.
Status collect_registers(std::string_view xml,
                         const std::function<Result<std::string>(std::string_view)> &fetch,
                         int depth, int &next_number, std::vector<RegisterInfo> &out)
{
    if (depth > 8)
        return Error{"target description: includes nested too deeply"};
    const std::string text = strip_comments(xml);
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        size_t end = text.find('>', at);
        if (end == std::string::npos)
            break;
        std::string_view tag(text.data() + at + 1, end - at - 1);
        at = end + 1;
        // The character after the name must end it, so "reg" does not match a longer element name
        // that begins with it. A closing tag starts with a slash and matches neither element.
        auto is = [&](std::string_view element) {
            return tag.substr(0, element.size()) == element &&
                   (tag.size() == element.size() || tag[element.size()] == ' ' ||
                    tag[element.size()] == '/' || tag[element.size()] == '\n');
        };
        if (is("xi:include")) {
            auto href = attribute(tag, "href");
            if (!href)
                return Error{"target description: an include without href"};
            auto included = fetch(*href);
            if (!included)
                return included.error();
            if (auto status = collect_registers(included.value(), fetch, depth + 1,
                                                next_number, out);
                !status)
                return status;
        } else if (is("reg")) {
            auto name = attribute(tag, "name");
            auto bits = decimal(attribute(tag, "bitsize"));
            if (!name || !bits || *bits == 0)
                return Error{"target description: a register without name or size"};
            // Without a regnum the register follows the previous one: after a register with regnum
            // 16, the next unnumbered one gets 17. A regnum that is present but malformed is an
            // error and does not fall back to counting.
            auto number = attribute(tag, "regnum") ? decimal(attribute(tag, "regnum"))
                                                   : std::optional<int>(next_number);
            if (!number)
                return Error{"target description: register " + *name + " has a bad regnum"};
            out.push_back(RegisterInfo{*name, *number, *bits, 0});
            // Offsets stay 0 until all registers are known, because they depend on the order of
            // the numbers and not on the order in the document.
            next_number = *number + 1;
        }
    }
    return ok();
}

}  // namespace

// --- Encoding ----------------------------------------------------------------

uint8_t checksum(std::string_view data)
{
    // The sum is taken modulo 256 when it is narrowed on return. For "OK" it is 0x4f + 0x4b =
    // 0x9a, so frame produces "$OK#9a".
    unsigned sum = 0;
    for (unsigned char c : data)
        sum += c;
    return uint8_t(sum);
}

std::string frame(std::string_view data)
{
    const uint8_t sum = checksum(data);
    std::string out;
    out.reserve(data.size() + 4);
    out += '$';
    out += data;
    out += '#';
    out += hex_digits[sum >> 4];
    out += hex_digits[sum & 15];
    return out;
}

std::string escape_binary(std::span<const std::byte> data)
{
    std::string out;
    out.reserve(data.size());
    for (std::byte b : data) {
        char c = char(b);
        // These four characters would otherwise be read as framing, as an escape or as a run. Each
        // becomes '}' and the character with bit 0x20 flipped: '#' (0x23) turns into '}' and 0x03.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += char(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        // An escape with nothing behind it means the data was cut off, so the whole text is
        // refused instead of returning a shortened result.
        if (++i == data.size())
            return std::nullopt;
        out += char(data[i] ^ 0x20);
    }
    return out;
}

std::string to_hex(std::span<const std::byte> data)
{
    std::string out;
    out.reserve(data.size() * 2);
    for (std::byte b : data) {
        out += hex_digits[unsigned(b) >> 4];
        out += hex_digits[unsigned(b) & 15];
    }
    return out;
}

std::string to_hex(uint64_t value)
{
    std::string out;
    // The loop runs at least once, so zero becomes "0" and not an empty string. There are no
    // leading zeros, which suits the addresses and lengths in commands; register and memory
    // contents use the overload above, with two digits a byte.
    do {
        out.insert(out.begin(), hex_digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

std::optional<std::vector<std::byte>> from_hex(std::string_view text)
{
    // Half a byte or one foreign character rejects the whole text, so callers never see a partly
    // decoded result.
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::byte> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(std::byte(high << 4 | low));
    }
    return out;
}

std::optional<std::string> expand_runs(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    bool last_was_escape_pair = false;
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        // Escape pairs are copied undecoded, which leaves unescape_binary to the callers that
        // expect binary data. Taking both characters at once also keeps an escaped character from
        // being read as the start of a run.
        if (c == '}' && i + 1 < data.size()) {
            out += c;
            out += data[++i];
            last_was_escape_pair = true;
            continue;
        }
        if (c == '*') {
            // A run repeats one character; the second half of an escape pair
            // is not a character of its own.
            if (out.empty() || last_was_escape_pair || i + 1 == data.size())
                return std::nullopt;
            // The count character is the number of further copies plus 29. In "0* " the space is
            // 32, so three more zeros follow the first and the result is "0000".
            int count = int(static_cast<unsigned char>(data[++i])) - 29;
            if (count < 0)
                return std::nullopt;
            out.append(size_t(count), out.back());
            continue;
        }
        out += c;
        last_was_escape_pair = false;
    }
    return out;
}

void FrameDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

// Takes one unit off the front of the buffer, or returns nothing and keeps an unfinished packet
// for the next feed. Callers therefore loop until it is empty before they read from the socket
// again. A packet with a bad checksum or a broken run is still returned, marked as not intact and
// without data, so that the caller can ask for it again.
std::optional<Frame> FrameDecoder::next()
{
    for (;;) {
        size_t start = buffer_.find_first_of("+-$%");
        if (start == std::string::npos) {
            buffer_.clear();
            return std::nullopt;
        }
        buffer_.erase(0, start);
        if (buffer_[0] == '+' || buffer_[0] == '-') {
            Frame ack{buffer_[0] == '+' ? Frame::Kind::ack : Frame::Kind::nak, "", true};
            buffer_.erase(0, 1);
            return ack;
        }
        // The data ends at the first '#' that is not the second half of an
        // escape pair.
        size_t end = std::string::npos;
        for (size_t i = 1; i < buffer_.size(); ++i) {
            if (buffer_[i] == '}') {
                ++i;
                continue;
            }
            if (buffer_[i] == '#') {
                end = i;
                break;
            }
            if (buffer_[i] == '$') {
                // A packet that starts again before it ended was cut off:
                // what came before is noise.
                end = std::string::npos;
                buffer_.erase(0, i);
                // The loop increment moves on to index 1, just behind the new '$'.
                i = 0;
            }
        }
        // Both checksum digits must have arrived. "$OK#9" has its '#' at index 3 and needs six
        // characters, so it waits for one more.
        if (end == std::string::npos || end + 3 > buffer_.size())
            return std::nullopt;
        const std::string_view raw(buffer_.data() + 1, end - 1);
        const int high = hex_value(buffer_[end + 1]), low = hex_value(buffer_[end + 2]);
        Frame result;
        result.kind = buffer_[0] == '%' ? Frame::Kind::notification : Frame::Kind::packet;
        // The checksum covers the data as transmitted, so it is compared before runs are expanded.
        result.intact = high >= 0 && low >= 0 && checksum(raw) == uint8_t(high << 4 | low);
        if (result.intact) {
            auto expanded = expand_runs(raw);
            result.intact = expanded.has_value();
            result.data = expanded.value_or("");
        }
        buffer_.erase(0, end + 3);
        return result;
    }
}

// --- Target description --------------------------------------------------------

Result<std::vector<RegisterInfo>> parse_target_description(
    std::string_view xml, const std::function<Result<std::string>(std::string_view)> &fetch)
{
    std::vector<RegisterInfo> registers;
    int next_number = 0;
    if (auto status = collect_registers(xml, fetch, 0, next_number, registers); !status)
        return status.error();
    if (registers.empty())
        return Error{"target description: no registers"};
    // The 'g' packet carries registers in the order of their numbers, so the offsets below add up
    // only after this sort. It also puts equal numbers side by side, where comparing neighbours
    // finds them.
    std::stable_sort(registers.begin(), registers.end(),
                     [](const RegisterInfo &a, const RegisterInfo &b) { return a.number < b.number; });
    size_t offset = 0;
    for (size_t i = 0; i < registers.size(); ++i) {
        if (i > 0 && registers[i].number == registers[i - 1].number)
            return Error{"target description: registers " + registers[i - 1].name + " and " +
                         registers[i].name + " share number " +
                         std::to_string(registers[i].number)};
        if (registers[i].bits % 8 != 0)
            return Error{"target description: register " + registers[i].name +
                         " is not a whole number of bytes"};
        // Each offset is the total size of the registers before it: two 64-bit registers take
        // offsets 0 and 8, a 32-bit one after them 16, and the next starts at 20.
        registers[i].offset = offset;
        offset += size_t(registers[i].bits / 8);
    }
    return registers;
}

uint64_t RegisterFile::get(const RegisterInfo &reg) const
{
    uint64_t value = 0;
    // Values are read least significant byte first. A register wider than 64 bits yields its low
    // eight bytes, and bytes beyond the end of the file count as zero.
    const size_t size = std::min<size_t>(size_t(reg.bits / 8), 8);
    for (size_t i = 0; i < size && reg.offset + i < bytes_.size(); ++i)
        value |= uint64_t(bytes_[reg.offset + i]) << (8 * i);
    return value;
}

void RegisterFile::set(const RegisterInfo &reg, uint64_t value)
{
    // Writes no more than the register's own width, so extra high bits of the value are dropped
    // and its neighbours stay intact. In a register wider than 64 bits, the bytes above the eighth
    // keep their contents.
    const size_t size = std::min<size_t>(size_t(reg.bits / 8), 8);
    for (size_t i = 0; i < size && reg.offset + i < bytes_.size(); ++i)
        bytes_[reg.offset + i] = std::byte(value >> (8 * i));
}

// --- The client ------------------------------------------------------------------

bool is_stop_reply(std::string_view packet)
{
    // Two hex digits must follow the letter, as in "T05". Register and memory dumps cannot be
    // mistaken for this, since none of the four letters is a hex digit.
    if (packet.size() < 3)
        return false;
    const char kind = packet[0];
    return (kind == 'T' || kind == 'S' || kind == 'W' || kind == 'X') &&
           hex_value(packet[1]) >= 0 && hex_value(packet[2]) >= 0;
}

Remote::Remote(UniqueFd socket, const RemoteOptions &options)
    : socket_(std::move(socket)), options_(options)
{
}

Result<UniqueFd> Remote::connect_unix(const std::filesystem::path &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // The path has to fit together with its terminating zero, which the copy below includes; a
    // name as long as the array is already too long.
    if (name.size() >= sizeof address.sun_path)
        return Error{"socket path too long: " + name};
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return Error{std::string("socket: ") + std::strerror(errno)};
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        return Error{name + ": " + std::strerror(errno)};
    return fd;
}

Result<Remote> Remote::open(UniqueFd socket, const RemoteOptions &options)
{
    // The object is handed out only after negotiation has succeeded, so a caller never holds one
    // without a register layout.
    Remote remote(std::move(socket), options);
    if (auto status = remote.negotiate(); !status)
        return status.error();
    return remote;
}

Error Remote::failure(std::string_view what) const
{
    return Error{options_.peer_name + ": " + std::string(what)};
}

Status Remote::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        // A stream socket may take only part of the data, so the loop sends the remainder.
        // MSG_NOSIGNAL turns a closed peer into an error here, where SIGPIPE would by default end
        // the process.
        ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(std::string("connection lost: ") + std::strerror(errno));
        bytes.remove_prefix(size_t(n));
    }
    return ok();
}

Status Remote::send(std::string_view data)
{
    // The framed text is kept because a negative acknowledgement asks for the same bytes again.
    last_sent_ = frame(data);
    return write_all(last_sent_);
}

// Returns a packet, an empty optional when the time is up or wake_fd became readable, or an error
// when the connection is unusable. Packets already buffered are delivered before the deadline is
// looked at, so one that has arrived is not lost to a late call. Acknowledgements, notifications
// and console output are consumed here.
Result<std::optional<std::string>> Remote::receive(Clock::time_point until, int wake_fd,
                                                   bool *woken)
{
    int retransmissions = 0;
    for (;;) {
        while (auto unit = decoder_.next()) {
            switch (unit->kind) {
            case Frame::Kind::ack:
            case Frame::Kind::notification:
                continue;
            case Frame::Kind::nak:
                if (!acknowledging_ || last_sent_.empty())
                    continue;
                // The packet is repeated three times; the fourth rejection gives up, so a peer
                // that refuses it for good cannot hold the loop.
                if (++retransmissions > 3)
                    return failure("keeps rejecting " + quote(last_sent_));
                if (auto status = write_all(last_sent_); !status)
                    return status.error();
                continue;
            case Frame::Kind::packet:
                break;
            }
            if (!unit->intact) {
                // With acknowledgements on, "-" makes the peer send again. Without them there is
                // no way to ask, so a damaged packet ends the exchange.
                if (!acknowledging_)
                    return failure("sent a corrupt packet");
                if (auto status = write_all("-"); !status)
                    return status.error();
                continue;
            }
            if (acknowledging_)
                if (auto status = write_all("+"); !status)
                    return status.error();
            // Console output from the target ("O" and hex) is not an answer.
            if (unit->data.size() > 1 && unit->data[0] == 'O' && all_hex(unit->data.substr(1)))
                continue;
            return std::optional<std::string>(std::move(unit->data));
        }

        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return std::optional<std::string>();
        // Rounding up matters for the last fraction of a millisecond: 0.4 ms rounded down would
        // make poll return at once, and the loop would spin until the deadline. The cap keeps the
        // value within an int; a longer wait just goes round again.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int count = poll(fds, wake_fd >= 0 ? 2 : 1, int(std::min<int64_t>(ms, 60000)));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failure(std::string("poll: ") + std::strerror(errno));
        // Data on the socket wins over a wake-up, so a stop reply that arrives at the same moment
        // is read first. The descriptor is not drained here and stays readable for its owner.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN)) {
            if (woken)
                *woken = true;
            return std::optional<std::string>();
        }
        // A hang-up or error also leads to recv, which first delivers what is still queued and
        // then reports the end or the cause.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char bytes[8192];
            ssize_t n = ::recv(socket_.get(), bytes, sizeof bytes, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failure(std::string("connection lost: ") + std::strerror(errno));
            if (n == 0)
                return failure("closed the connection");
            decoder_.feed(std::string_view(bytes, size_t(n)));
        }
    }
}

Result<std::string> Remote::receive_reply(std::string_view request)
{
    // The deadline is fixed once, so packets skipped below do not extend it.
    const auto until = Clock::now() + options_.reply_timeout;
    for (;;) {
        auto packet = receive(until);
        if (!packet)
            return packet.error();
        if (!packet.value())
            return failure("no answer to " + quote(request) + " within " +
                           std::to_string(options_.reply_timeout.count()) + " ms");
        std::string &reply = *packet.value();
        // A late stop reply, such as a second one after a repeated interrupt, does not belong to
        // this request and is skipped. An exit report ('W' or 'X') is different: no answer can
        // follow it.
        if (is_stop_reply(reply) && (reply[0] == 'T' || reply[0] == 'S'))
            continue;
        if (is_stop_reply(reply))
            return failure("the target ended (" + quote(reply) + ")");
        return std::move(reply);
    }
}

Result<std::string> Remote::request(std::string_view data)
{
    if (auto status = send(data); !status)
        return status.error();
    return receive_reply(data);
}

Status Remote::expect_ok(std::string_view data)
{
    auto reply = request(data);
    if (!reply)
        return reply.error();
    if (reply.value() != "OK")
        return failure("answered " + quote(data) + " with " +
                       (reply.value().empty() ? std::string("nothing (not supported)")
                                              : quote(reply.value())));
    return ok();
}

Status Remote::negotiate()
{
    auto features = request("qSupported:xmlRegisters=i386");
    if (!features)
        return features.error();
    bool described = false;
    std::string_view list = features.value();
    while (!list.empty()) {
        size_t end = list.find(';');
        std::string_view feature = list.substr(0, end);
        if (feature.substr(0, 11) == "PacketSize=") {
            // Later calls subtract up to 48 from this size, so values under 64 are ignored and the
            // previous size stays. The upper bound of 1 MiB limits how much one request asks for.
            if (auto size = parse_hex_number(feature.substr(11)); size && *size >= 64)
                packet_size_ = size_t(std::min<uint64_t>(*size, 1 << 20));
        } else if (feature == "qXfer:features:read+") {
            described = true;
        }
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    if (!described)
        return failure("offers no target description (qXfer:features:read)");

    // Without acknowledgements every exchange is one write and one read. A
    // stub that does not know the packet answers with nothing, and the
    // acknowledgements simply stay.
    auto no_ack = request("QStartNoAckMode");
    if (!no_ack)
        return no_ack.error();
    // Switched off only once the reply is in, because the "OK" itself still has to be
    // acknowledged.
    if (no_ack.value() == "OK")
        acknowledging_ = false;

    auto fetch = [this](std::string_view annex) -> Result<std::string> {
        std::string document;
        // Escaping can double a byte, so asking for half a packet lets even the worst case fit.
        const size_t chunk = std::max<size_t>(packet_size_ / 2, 64);
        for (;;) {
            // The offset counts decoded bytes, which is why the document's own length serves.
            // After a first piece of 0x800 bytes the next query starts at 800.
            std::string query = "qXfer:features:read:" + std::string(annex) + ":" +
                                to_hex(uint64_t(document.size())) + "," + to_hex(uint64_t(chunk));
            auto reply = request(query);
            if (!reply)
                return reply.error();
            const std::string &r = reply.value();
            if (r.empty() || (r[0] != 'm' && r[0] != 'l'))
                return failure("cannot read " + std::string(annex) + ": " + quote(r));
            auto data = unescape_binary(std::string_view(r).substr(1));
            if (!data)
                return failure("sent a broken escape in " + std::string(annex));
            document += *data;
            // 'l' marks the last piece and 'm' promises more. An empty 'm' piece would leave the
            // offset unchanged and repeat the same query forever, hence the error below.
            if (r[0] == 'l')
                return document;
            if (data->empty())
                return failure("sent an empty piece of " + std::string(annex));
        }
    };
    auto target = fetch("target.xml");
    if (!target)
        return target.error();
    auto registers = parse_target_description(target.value(), fetch);
    if (!registers)
        return failure(registers.error().message);
    registers_ = std::move(registers.value());

    // 'g' carries only some of the described registers; which, only its
    // length tells.
    auto file = request("g");
    if (!file)
        return file.error();
    // Two characters make a byte. The length test also catches an error reply such as "E01", which
    // has three.
    if (file.value().size() % 2 != 0 || file.value().empty())
        return failure("answered 'g' with " + quote(file.value()));
    register_bytes_ = file.value().size() / 2;
    // Drops registers that do not lie wholly inside the reply. If it holds 20 bytes, a 32-bit
    // register at offset 16 ends at 20 and stays, while one at offset 20 goes.
    std::erase_if(registers_, [&](const RegisterInfo &reg) {
        return reg.offset + size_t(reg.bits / 8) > register_bytes_;
    });
    return ok();
}

const RegisterInfo *Remote::find_register(std::string_view name) const
{
    for (const RegisterInfo &reg : registers_)
        if (reg.name == name)
            return &reg;
    // Null also stands for a register that was described but is not part of 'g'. A returned
    // pointer refers into this object's own list and must not outlive it.
    return nullptr;
}

Result<RegisterFile> Remote::read_registers()
{
    auto reply = request("g");
    if (!reply)
        return reply.error();
    auto bytes = from_hex(reply.value());
    // The length must equal the one seen during negotiation, since the register offsets were
    // checked against that size.
    if (!bytes || bytes->size() != register_bytes_)
        return failure("answered 'g' with " + quote(reply.value()));
    return RegisterFile(std::move(*bytes));
}

Status Remote::write_registers(const RegisterFile &file)
{
    // 'G' replaces all registers it carries at once. To change one, start from a file that
    // read_registers returned, or the others are overwritten too.
    return expect_ok("G" + to_hex(file.bytes()));
}

// Returns how many bytes could be read. An error reply or a short piece ends the loop and gives a
// smaller count, not an Error, so callers must compare it with the size they asked for.
Result<size_t> Remote::read_memory(uint64_t address, std::span<std::byte> out)
{
    // The reply is hex and framed: two characters a byte, and a few over.
    const size_t chunk = std::max<size_t>((packet_size_ - 16) / 2, 1);
    size_t done = 0;
    while (done < out.size()) {
        const size_t ask = std::min(chunk, out.size() - done);
        const std::string query = "m" + to_hex(address + done) + "," + to_hex(uint64_t(ask));
        auto reply = request(query);
        if (!reply)
            return reply.error();
        if (reply.value().empty() || reply.value()[0] == 'E')
            break;
        auto bytes = from_hex(reply.value());
        if (!bytes || bytes->size() > ask)
            return failure("answered " + quote(query) + " with " + quote(reply.value()));
        std::copy(bytes->begin(), bytes->end(), out.begin() + ptrdiff_t(done));
        done += bytes->size();
        if (bytes->size() < ask)
            break;
    }
    return done;
}

Status Remote::write_memory(uint64_t address, std::span<const std::byte> in)
{
    // The reserve of 48 covers the command around the data: letter, comma, colon, two numbers of
    // up to 16 digits and four framing characters make 39. With a packet size of 4096, one piece
    // holds 2024 bytes. If a later piece is refused, the earlier ones remain written.
    const size_t chunk = std::max<size_t>((packet_size_ - 48) / 2, 1);
    for (size_t done = 0; done < in.size();) {
        const size_t size = std::min(chunk, in.size() - done);
        std::string command = "M" + to_hex(address + done) + "," + to_hex(uint64_t(size)) + ":";
        command += to_hex(in.subspan(done, size));
        if (auto status = expect_ok(command); !status)
            return status;
        done += size;
    }
    return ok();
}

Status Remote::insert_breakpoint(uint64_t address)
{
    // Type 1 is a hardware breakpoint, which leaves guest memory unchanged. Removal has to name
    // the same type, address and length.
    return expect_ok("Z1," + to_hex(address) + ",1");
}

Status Remote::remove_breakpoint(uint64_t address)
{
    return expect_ok("z1," + to_hex(address) + ",1");
}

// Returns as soon as the packet is sent, since the answer comes only when the target stops. Each
// resume or step is to be followed by wait_stop or interrupt_and_wait.
Status Remote::resume() { return send("c"); }

Status Remote::step() { return send("s"); }

// A bare byte outside any packet: it has no checksum, gets no acknowledgement and leaves
// last_sent_ alone.
Status Remote::interrupt() { return write_all("\x03"); }

Result<StopWait> Remote::wait_stop(Clock::time_point until, int wake_fd)
{
    for (;;) {
        bool woken = false;
        auto packet = receive(until, wake_fd, &woken);
        if (!packet)
            return packet.error();
        if (!packet.value())
            return StopWait{woken ? StopWait::Outcome::woken : StopWait::Outcome::timed_out, ""};
        // Exit reports count as stopped too, so the caller has to look at the reply's first letter
        // to tell whether the target still exists.
        if (is_stop_reply(*packet.value()))
            return StopWait{StopWait::Outcome::stopped, std::move(*packet.value())};
        return failure("sent " + quote(*packet.value()) + " while the target ran");
    }
}

Result<std::string> Remote::interrupt_and_wait()
{
    // An interrupt that reaches the stub together with the continue before
    // it may find the target not yet running, and is lost: it is sent again
    // until a stop reply comes. One too many is harmless, since a stopped
    // target ignores it, or answers with a stop reply that requests drop.
    const auto until = Clock::now() + options_.reply_timeout;
    for (;;) {
        if (auto status = interrupt(); !status)
            return status.error();
        // Each attempt waits 20 ms, or less when the overall deadline is nearer, before the byte
        // is sent again.
        const auto retry = std::min(until, Clock::now() + std::chrono::milliseconds(20));
        auto wait = wait_stop(retry);
        if (!wait)
            return wait.error();
        if (wait.value().outcome == StopWait::Outcome::stopped)
            return std::move(wait.value().reply);
        if (Clock::now() >= until)
            return failure("did not stop when interrupted");
    }
}

}  // namespace hostkernel::gdb
