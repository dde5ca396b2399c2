/*
 * Tests the GDB remote protocol from the bytes up: framing and escaping, the target description,
 * the register block, and then the whole client. For the client, a FakeStub runs on its own thread
 * at one end of a socket pair and answers through a function, usually a StubScript, while Remote
 * holds the other end. A test fills in the script first, builds the stub from it, and then opens
 * the client, which does its handshake inside that call. What the stub saw is read back through
 * its locked packet list and atomic flags.
 */
#include "machine/qemu/gdb_remote.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace hostkernel::gdb {
namespace {

using namespace std::chrono_literals;

// A literal passed here ends at its first NUL, because it becomes a string_view by its length;
// zero bytes need a view with an explicit size.
std::vector<std::byte> bytes_of(std::string_view text)
{
    std::vector<std::byte> out;
    for (char c : text)
        out.push_back(std::byte(c));
    return out;
}

std::vector<Frame> decode_all(std::string_view stream, bool byte_by_byte = false)
{
    FrameDecoder decoder;
    std::vector<Frame> frames;
    // One feed may complete several frames or none, so the decoder is emptied after each feed.
    // Bytes of an unfinished frame stay inside it for the next one.
    auto drain = [&] {
        while (auto f = decoder.next())
            frames.push_back(*f);
    };
    if (byte_by_byte) {
        for (char c : stream) {
            decoder.feed(std::string_view(&c, 1));
            drain();
        }
    } else {
        decoder.feed(stream);
        drain();
    }
    return frames;
}

// --- Encoding ------------------------------------------------------------------

TEST(Framing, ChecksumIsTheByteSumModulo256)
{
    // 'O' is 0x4f and 'K' is 0x4b, which add up to 0x9a.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // 0xff * 2 wraps around.
    EXPECT_EQ(checksum("\xff\xff"), 0xfe);
    EXPECT_EQ(frame("g"), "$g#67");
}

struct DecodeCase {
    const char *name;
    std::string stream;
    std::vector<std::pair<Frame::Kind, std::string>> frames;  // kind and data
    // Runs parallel to frames and must be as long, since the test reads both with one index. The
    // data of a frame marked false is not compared.
    std::vector<bool> intact;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, SplitsTheStreamIntoFrames)
{
    const DecodeCase &c = GetParam();
    // Whole and one byte at a time: a frame may arrive in any number of reads.
    for (bool byte_by_byte : {false, true}) {
        SCOPED_TRACE(byte_by_byte ? "byte by byte" : "whole");
        auto frames = decode_all(c.stream, byte_by_byte);
        // Must stop the test on a mismatch: the loop below indexes the expected frames by the
        // count that was decoded.
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].kind, c.frames[i].first) << i;
            EXPECT_EQ(frames[i].intact, c.intact[i]) << i;
            if (frames[i].intact) {
                EXPECT_EQ(frames[i].data, c.frames[i].second) << i;
            }
        }
    }
}

using K = Frame::Kind;
// A bad checksum or a broken run still yields a frame, with intact false, so that a client can ask
// for it again. A '$' before the '#' starts afresh instead, and the cut-off "$m10," leaves no
// frame at all.
INSTANTIATE_TEST_SUITE_P(
    Streams, Decoding,
    ::testing::Values(
        DecodeCase{"Acknowledgements", "+-+", {{K::ack, ""}, {K::nak, ""}, {K::ack, ""}},
                   {true, true, true}},
        DecodeCase{"PacketAfterItsAck", "+$OK#9a", {{K::ack, ""}, {K::packet, "OK"}}, {true, true}},
        DecodeCase{"NoiseBeforeAPacketIsDropped", "xyz\r\n$OK#9a", {{K::packet, "OK"}}, {true}},
        DecodeCase{"BadChecksum", "$OK#00$OK#9a", {{K::packet, ""}, {K::packet, "OK"}},
                   {false, true}},
        DecodeCase{"ChecksumDigitsInUpperCase", "$" + std::string("\xff\xff") + "#FE",
                   {{K::packet, "\xff\xff"}}, {true}},
        // "0* " is 0 and 32 - 29 = 3 more of it.
        DecodeCase{"RunLengthExpanded", frame("0* 1* "), {{K::packet, "00001111"}}, {true}},
        // "}*" is an escaped 0x0a, not a run of '}'.
        DecodeCase{"EscapePairIsNoRun", frame("a}*b"), {{K::packet, "a}*b"}}, {true}},
        // '#' escaped inside binary data does not end the packet: "}\x03".
        DecodeCase{"EscapedHashInsideData", frame("x}\x03y"), {{K::packet, "x}\x03y"}}, {true}},
        DecodeCase{"Notification", "%Stop:T05#99", {{K::notification, "Stop:T05"}}, {true}},
        DecodeCase{"CutOffPacketIsNoise", "$m10,$OK#9a", {{K::packet, "OK"}}, {true}},
        DecodeCase{"RunWithNothingToRepeatIsBroken", frame("*!"), {{K::packet, ""}}, {false}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Framing, IncompletePacketWaitsForTheRest)
{
    FrameDecoder decoder;
    decoder.feed("$O");
    EXPECT_FALSE(decoder.next());
    decoder.feed("K#9");
    // One checksum digit is not enough: the frame is complete only with the second.
    EXPECT_FALSE(decoder.next());
    decoder.feed("a");
    auto frame = decoder.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "OK");
}

TEST(Framing, BinaryEscapingRoundTripsEveryByte)
{
    std::vector<std::byte> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(std::byte(i));
    // The loop below tests three of the special bytes; the fourth, '}', is the escape mark itself
    // and so does appear in the output.
    const std::string escaped = escape_binary(all);
    // The four bytes that would end, start or garble a packet never appear raw.
    for (char special : {'#', '$', '*'})
        EXPECT_EQ(escaped.find(special), std::string::npos) << special;
    auto back = unescape_binary(escaped);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), all);
    // Framed and decoded, the data still comes back as it was.
    auto frames = decode_all(frame(escaped));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].intact);
    // The decoder expands runs but leaves escapes in place, so a frame's data still has to go
    // through unescape_binary.
    EXPECT_EQ(unescape_binary(frames[0].data), back);
    // A '}' at the end has no byte to restore, which makes the whole input invalid.
    EXPECT_FALSE(unescape_binary("abc}"));
}

TEST(Framing, HexIsPairsOfDigits)
{
    EXPECT_EQ(to_hex(bytes_of("\x01\xab\xff")), "01abff");
    // A number is written without leading zeros, and zero as a single digit, while the overload
    // for bytes gives two digits for each byte.
    EXPECT_EQ(to_hex(uint64_t(0x800000)), "800000");
    EXPECT_EQ(to_hex(uint64_t(0)), "0");
    EXPECT_EQ(from_hex("01ABff"), bytes_of("\x01\xab\xff"));
    // An odd count, a letter past f or a space refuses the whole input; no part of it is returned.
    for (const char *bad : {"0", "0g", "xx", "1 "})
        EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(Framing, StopRepliesAreToldFromAnswers)
{
    for (const char *stop : {"T05thread:01;", "S02", "W00", "X09"})
        EXPECT_TRUE(is_stop_reply(stop)) << stop;
    // The first letter does not decide alone: "Tx" begins like a stop reply but lacks the two
    // digits after it.
    for (const char *answer : {"OK", "E14", "", "0000", "Tx", "l<xml/>"})
        EXPECT_FALSE(is_stop_reply(answer)) << answer;
}

// --- Target description ----------------------------------------------------------

Result<std::string> no_includes(std::string_view name)
{
    // Turns each include into an error, which is what makes the missing.xml case below fail.
    return Error{"unexpected include " + std::string(name)};
}

TEST(TargetDescription, RegistersInNumberOrderWithOffsets)
{
    const std::string target = R"(<?xml version="1.0"?>
        <target><architecture>i386:x86-64</architecture>
        <xi:include href="core.xml"/>
        <feature name="extra"><reg name="orig_rax" bitsize="64" regnum="57"/></feature>
        </target>)";
    // A commented-out register takes no number and no room.
    const std::string core = R"(<feature name="core">
        <reg name="rax" bitsize="64" type="int64" regnum="0"/>
        <reg name='rbx' bitsize='64'/>
        <!--reg name="cs_base" bitsize="64"/-->
        <reg
           name="eflags" bitsize="32" type="x64_eflags"/>
        <reg name="st0" bitsize="80"/>
        <reg name="xmm0" bitsize="128" regnum="40"/>
        <reg name="mxcsr" bitsize="32"/>
        </feature>)";
    std::vector<std::string> fetched;
    // The fetcher gets the href text as it stands, and its result is parsed in place of the
    // include. The list of fetched names shows that this happens once.
    auto registers = parse_target_description(target, [&](std::string_view name) -> Result<std::string> {
        fetched.emplace_back(name);
        return core;
    });
    ASSERT_TRUE(registers) << registers.error().message;
    EXPECT_EQ(fetched, std::vector<std::string>{"core.xml"});
    struct Expected {
        const char *name;
        int number, bits;
        size_t offset;
    };
    // Offsets follow register numbers, not the order in the text, and are packed without padding:
    // st0 takes 10 bytes from 20, so xmm0 starts at 30. A register without a regnum gets the
    // number after the one before it, as mxcsr gets 41 after 40. Unused numbers between 3 and 40
    // take no room.
    const Expected expected[] = {{"rax", 0, 64, 0},   {"rbx", 1, 64, 8},     {"eflags", 2, 32, 16},
                                 {"st0", 3, 80, 20},  {"xmm0", 40, 128, 30}, {"mxcsr", 41, 32, 46},
                                 {"orig_rax", 57, 64, 50}};
    ASSERT_EQ(registers.value().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const RegisterInfo &r = registers.value()[i];
        EXPECT_EQ(r.name, expected[i].name);
        EXPECT_EQ(r.number, expected[i].number) << r.name;
        EXPECT_EQ(r.bits, expected[i].bits) << r.name;
        EXPECT_EQ(r.offset, expected[i].offset) << r.name;
    }
}

TEST(TargetDescription, BrokenDescriptionsAreRefused)
{
    const char *broken[] = {
        "<target></target>",                                                   // no registers
        "<target><reg name=\"a\"/></target>",                                  // no size
        "<target><reg name=\"a\" bitsize=\"64\" regnum=\"x\"/></target>",      // bad number
        "<target><reg name=\"a\" bitsize=\"64\" regnum=\"1\"/>"
        "<reg name=\"b\" bitsize=\"64\" regnum=\"1\"/></target>",              // shared number
        "<target><xi:include href=\"missing.xml\"/></target>",                 // fetch fails
    };
    for (const char *xml : broken)
        EXPECT_FALSE(parse_target_description(xml, no_includes)) << xml;
}

TEST(RegisterFile, ReadsAndWritesLittleEndianBySize)
{
    // Exactly 8 + 4 bytes, so eflags ends where the block ends and a write wider than its 32 bits
    // would run past it.
    RegisterFile file(std::vector<std::byte>(12));
    const RegisterInfo wide{"rax", 0, 64, 0}, narrow{"eflags", 1, 32, 8};
    file.set(wide, 0x1122334455667788);
    file.set(narrow, 0xffffffff00000246);  // only the register's 32 bits are kept
    EXPECT_EQ(file.get(wide), 0x1122334455667788u);
    EXPECT_EQ(file.get(narrow), 0x246u);
    EXPECT_EQ(to_hex(file.bytes()), "887766554433221146020000");
}

// --- The client against a peer of our own ------------------------------------------

// Plays a gdbstub on one end of a socket pair, on its own thread. It answers
// each packet as `answer` says (framed bytes, or nothing for silence), and it
// is strict where a real stub may not be: in acknowledgement mode it will not
// take a packet before its last reply was acknowledged.
class FakeStub {
public:
    using Answer = std::function<std::optional<std::string>(const std::string &packet)>;

    // The answer function is copied or moved in, so changes to a script after this point do not
    // reach the stub.
    FakeStub(Answer answer, bool offers_no_ack) : answer_(std::move(answer)), no_ack_(offers_no_ack)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        client_.reset(fds[0]);
        peer_.reset(fds[1]);
        // Started last, because run() uses the peer's descriptor and the members below as soon as
        // it begins.
        thread_ = std::thread([this] { run(); });
    }

    ~FakeStub()
    {
        // The thread notices the flag within one poll timeout. It has to be joined before the
        // members it uses are destroyed, and the join also works when run() has already returned.
        stop_ = true;
        thread_.join();
    }

    UniqueFd take_client() { return std::move(client_); }

    std::vector<std::string> packets()
    {
        // Returns a copy made under the lock, as the stub's thread may be adding to the list at
        // the same time.
        std::lock_guard lock(mutex_);
        return packets_;
    }

    bool saw_interrupt() const { return interrupts_ > 0; }
    bool broke_protocol() const { return broke_protocol_; }

    // Closes its end, as a stub whose process died would.
    void hang_up()
    {
        // The stub's thread does the closing, so the descriptor does not vanish under its poll.
        // Waiting for closed_ ensures that the caller's next request meets a closed peer. It needs
        // run() to be still going, since nothing else sets that flag.
        close_ = true;
        while (!closed_)
            std::this_thread::sleep_for(1ms);
    }

private:
    // Takes bytes that are framed already, so an answer can also be two frames, a bare '-' or a
    // packet with a wrong checksum.
    void send(const std::string &bytes)
    {
        (void)!::write(peer_.get(), bytes.data(), bytes.size());
    }

    void run()
    {
        FrameDecoder decoder;
        // acknowledging tells whether '+' is in use at all; awaiting_ack is set while a reply of
        // ours has not been acknowledged yet.
        bool acknowledging = true, awaiting_ack = false;
        while (!stop_) {
            if (close_) {
                peer_.reset();
                closed_ = true;
                return;
            }
            pollfd fd{peer_.get(), POLLIN, 0};
            // The timeout of 10 ms bounds how long stop_ and close_ can go unseen while the client
            // is quiet.
            if (poll(&fd, 1, 10) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(peer_.get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            std::string chunk(buffer, size_t(n));
            // An interrupt is a bare byte outside any packet, which the decoder would drop as
            // noise, so it is picked out of the raw bytes first.
            for (char c : chunk)
                if (c == '\x03') {
                    ++interrupts_;
                    if (auto reply = answer_("\x03"))
                        send(*reply);
                }
            decoder.feed(chunk);
            while (auto f = decoder.next()) {
                if (f->kind == Frame::Kind::ack) {
                    awaiting_ack = false;
                    continue;
                }
                // Asked again: answered again, as a stub resends a reply
                // that got garbled on the way.
                if (f->kind == Frame::Kind::nak && awaiting_ack) {
                    // The answer function is asked anew instead of a stored reply being repeated,
                    // so a test can garble the first reply and give a good one the second time.
                    // awaiting_ack stays set for the new reply.
                    if (auto reply = answer_(last_packet_))
                        send(*reply);
                    continue;
                }
                if (f->kind != Frame::Kind::packet)
                    continue;
                if (awaiting_ack) {
                    broke_protocol_ = true;
                    continue;  // and says nothing: the client will time out
                }
                if (acknowledging)
                    send("+");
                {
                    // Recorded before the reply goes out: once a test has its answer, the packet
                    // is sure to be in packets().
                    std::lock_guard lock(mutex_);
                    packets_.push_back(f->data);
                }
                last_packet_ = f->data;
                std::optional<std::string> reply;
                // Answered here and not by the script, so the constructor's flag alone decides the
                // mode. An empty reply means that the packet is not supported.
                if (f->data == "QStartNoAckMode")
                    reply = frame(no_ack_ ? "OK" : "");
                else
                    reply = answer_(f->data);
                if (reply) {
                    send(*reply);
                    // Only a framed reply has to be acknowledged. A bare '-' is none, and counting
                    // it would turn the client's resend into a breach of protocol.
                    awaiting_ack = acknowledging && reply->size() > 1 && (*reply)[0] == '$';
                }
                // Switched only after the OK has been sent, so that reply still needs its '+'. If
                // the client left it out, awaiting_ack would remain set and the next packet would
                // count as a breach.
                if (f->data == "QStartNoAckMode" && no_ack_)
                    acknowledging = false;
            }
        }
    }

    Answer answer_;
    bool no_ack_;
    UniqueFd client_, peer_;
    std::thread thread_;
    // The test's thread sets stop_ and close_; the stub's thread sets closed_ and broke_protocol_.
    std::atomic<bool> stop_{false}, close_{false}, closed_{false}, broke_protocol_{false};
    std::string last_packet_;
    std::atomic<int> interrupts_{0};
    std::mutex mutex_;
    std::vector<std::string> packets_;
};

// What the client needs to get through its handshake, and memory to read.
struct StubScript {
    size_t packet_size = 0x1000;
    std::map<std::string, std::string> documents = {
        {"target.xml", "<target><xi:include href=\"regs.xml\"/></target>"},
        {"regs.xml", "<feature><reg name=\"rax\" bitsize=\"64\"/><reg name=\"rip\" bitsize=\"64\"/>"
                     "<reg name=\"eflags\" bitsize=\"32\"/>"
                     "<reg name=\"st0\" bitsize=\"80\"/></feature>"}};
    // 'g' shows rax, rip and eflags only: st0 lies past its end.
    std::string registers = "0100000000000000" "0000800000000000" "46020000";
    // Reads succeed from 0x1000 up to 0x15ff, as the memory holds 0x600 bytes. Writes are not
    // checked against this range.
    uint64_t memory_base = 0x1000;
    std::string memory = std::string(0x300, 'a') + std::string(0x300, 'b');
    // Answers that take precedence, by exact packet.
    std::map<std::string, std::string> overrides;

    std::optional<std::string> operator()(const std::string &packet) const
    {
        // The key must match the whole packet, and the value is sent as it stands, so it has to be
        // framed already.
        if (auto it = overrides.find(packet); it != overrides.end())
            return it->second;
        if (packet.rfind("qSupported", 0) == 0)
            return frame("PacketSize=" + to_hex(uint64_t(packet_size)) + ";qXfer:features:read+");
        if (packet.rfind("qXfer:features:read:", 0) == 0) {
            // What follows the 20 characters of the packet's name is annex:offset,length, with
            // both numbers in hex.
            std::string rest = packet.substr(20);
            std::string annex = rest.substr(0, rest.find(':'));
            auto range = rest.substr(rest.find(':') + 1);
            size_t offset = std::stoul(range.substr(0, range.find(',')), nullptr, 16);
            size_t length = std::stoul(range.substr(range.find(',') + 1), nullptr, 16);
            auto doc = documents.find(annex);
            if (doc == documents.end())
                return frame("E00");
            // Small pieces, so that the client has to ask more than once.
            length = std::min<size_t>(length, 40);
            // substr throws when it starts past the end; the clamp gives an empty piece instead.
            std::string piece = doc->second.substr(std::min(offset, doc->second.size()), length);
            // 'l' marks the last piece and 'm' says that more follows. target.xml has 46 bytes: a
            // request for 40 or more at offset 0 gets 40 with 'm', and one at offset 40 gets the
            // other 6 with 'l'.
            const bool last = offset + length >= doc->second.size();
            return frame((last ? "l" : "m") + escape_binary(bytes_of(piece)));
        }
        if (packet == "g")
            return frame(registers);
        if (packet[0] == 'm') {
            uint64_t address = std::stoull(packet.substr(1, packet.find(',') - 1), nullptr, 16);
            size_t length = std::stoul(packet.substr(packet.find(',') + 1), nullptr, 16);
            // Each byte takes two hex digits, and '$', '#' and the checksum take 4 more. With a
            // packet size of 0x100 the longest read is therefore 126 bytes: 2 * 126 + 4 = 256.
            if (packet.size() + 4 > packet_size || 2 * length + 4 > packet_size)
                return frame("E01");  // a real stub would overflow its buffer
            // A range that is only partly inside is refused whole, not shortened.
            if (address < memory_base || address + length > memory_base + memory.size())
                return frame("E14");
            return frame(to_hex(bytes_of(memory.substr(address - memory_base, length))));
        }
        // Only the length is checked. Nothing is stored, so later reads still show the script's
        // own memory and registers.
        if (packet[0] == 'M' || packet[0] == 'G' || packet[0] == 'Z' || packet[0] == 'z')
            return packet.size() + 4 > packet_size ? frame("E01") : frame("OK");
        if (packet == "c" || packet == "s")
            return std::nullopt;  // the stop reply comes later, or never
        if (packet == "\x03")
            return frame("T02thread:01;");
        return frame("");
    }
};

Result<Remote> open_remote(FakeStub &stub, std::chrono::milliseconds timeout = 2000ms)
{
    return Remote::open(stub.take_client(), RemoteOptions{timeout, "the fake stub"});
}

TEST(RemoteClient, NegotiatesWithAndWithoutAcknowledgements)
{
    // The stub's check for missing acknowledgements matters in the first round; in the second they
    // end once the mode is agreed.
    for (bool offers_no_ack : {false, true}) {
        SCOPED_TRACE(offers_no_ack ? "no-ack mode" : "acknowledgements");
        StubScript script;
        FakeStub stub(script, offers_no_ack);
        auto remote = open_remote(stub);
        ASSERT_TRUE(remote) << remote.error().message;
        EXPECT_FALSE(stub.broke_protocol());
        EXPECT_EQ(remote->packet_size(), 0x1000u);
        // The description's registers that 'g' covers, at their offsets.
        ASSERT_NE(remote->find_register("eflags"), nullptr);
        EXPECT_EQ(remote->find_register("rip")->offset, 8u);
        // The 'g' reply has 20 bytes, and st0 would start at offset 20. A register the reply does
        // not cover is left out although the description lists it.
        EXPECT_EQ(remote->find_register("st0"), nullptr);

        auto file = remote->read_registers();
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(file->get(*remote->find_register("rip")), 0x800000u);
        file->set(*remote->find_register("rax"), 0xfedcba9876543210);
        ASSERT_TRUE(remote->write_registers(file.value()));
        // The block goes back whole: rax in little-endian order with its new value, rip and eflags
        // as they were read.
        EXPECT_EQ(stub.packets().back(), "G1032547698badcfe" "0000800000000000" "46020000");
        EXPECT_FALSE(stub.broke_protocol());
    }
}

TEST(RemoteClient, SplitsMemoryAccessesToThePacketSize)
{
    StubScript script;
    script.packet_size = 0x100;
    FakeStub stub(script, true);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;

    // At 126 bytes a packet at most, these 0x600 bytes take at least 13 requests.
    std::vector<std::byte> out(0x600);
    auto got = remote->read_memory(0x1000, out);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got.value(), 0x600u);
    EXPECT_EQ(out, bytes_of(script.memory));

    // Past the end the stub refuses; what came before still counts.
    got = remote->read_memory(0x1500, out);
    ASSERT_TRUE(got) << got.error().message;
    // Only 0x100 bytes remain from 0x1500. The request that crosses the end is refused whole, so
    // the count may fall short of them.
    EXPECT_GT(got.value(), 0u);
    EXPECT_LE(got.value(), 0x100u);
    EXPECT_EQ(out[got.value() - 1], std::byte{'b'});
    // A refusal at the very first byte is no error either: the call succeeds with a count of zero.
    got = remote->read_memory(0x9000, out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), 0u);

    std::vector<std::byte> in(0x300, std::byte{0x5a});
    ASSERT_TRUE(remote->write_memory(0x2000, in));
    size_t written = 0;
    for (const std::string &packet : stub.packets())
        if (packet[0] == 'M') {
            EXPECT_LE(packet.size() + 4, 0x100u) << packet;
            // The data follows the ':' as two digits a byte, so this adds up what the packets
            // carried and shows that none was lost or sent twice.
            written += (packet.size() - packet.find(':') - 1) / 2;
        }
    EXPECT_EQ(written, in.size());
}

TEST(RemoteClient, ResendsWhatThePeerAsksForAgain)
{
    StubScript script;
    // The first 'g' "arrives garbled": the stub answers with '-', then the
    // real reply once the client sent it again.
    auto asked = std::make_shared<int>(0);
    // The counter is shared because the stub keeps its own copy of the function and the test reads
    // the count afterwards.
    FakeStub stub(
        [script, asked](const std::string &packet) -> std::optional<std::string> {
            if (packet == "g" && ++*asked == 1)
                return "-";
            return script(packet);
        },
        false);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;
    // Opening the client already sends 'g', so two requests by now are the first one and its
    // repeat.
    EXPECT_EQ(*asked, 2);
}

TEST(RemoteClient, AsksAgainForACorruptReply)
{
    StubScript script;
    auto sent = std::make_shared<int>(0);
    FakeStub stub(
        [script, sent](const std::string &packet) -> std::optional<std::string> {
            // Only the first 'g' gets this. The client's '-' makes the stub ask this function
            // again, and the count is then 2. Acknowledgements must be on, since '-' belongs to
            // them.
            if (packet == "g" && ++*sent == 1)
                return "$" + script.registers + "#00";  // wrong checksum
            return script(packet);
        },
        false);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;
    auto file = remote->read_registers();
    ASSERT_TRUE(file) << file.error().message;
}

TEST(RemoteClient, TakesRunLengthEncodedReplies)
{
    StubScript script;
    // rax 1, rip 0x800000, eflags 0x246: "0*." is '0' and 46 - 29 = 17 more.
    script.overrides["g"] = frame("010*.8" "00000000000" "46020000");
    FakeStub stub(script, true);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;
    auto file = remote->read_registers();
    ASSERT_TRUE(file) << file.error().message;
    // The run covers the last 14 zeros of rax and the first 4 of rip, so it has to be expanded
    // before the block is split into registers.
    EXPECT_EQ(file->get(*remote->find_register("rax")), 1u);
    EXPECT_EQ(file->get(*remote->find_register("rip")), 0x800000u);
}

TEST(RemoteClient, DropsStopRepliesThatCrossARequest)
{
    StubScript script;
    // One answer carries two frames. If the client took the first as its reply, the OK would be
    // left over for the next request.
    script.overrides["z1,100020,1"] = frame("T05thread:01;") + frame("OK");
    FakeStub stub(script, true);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_TRUE(remote->remove_breakpoint(0x100020));
    EXPECT_EQ(stub.packets().back(), "z1,100020,1");
}

TEST(RemoteClient, FailsClearlyInsteadOfWaiting)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> overrides;
        bool hang_up;
        const char *message;
    };
    // A closed peer shows as a failed write or as the end of the stream,
    // depending on which the client meets first.
    const Case cases[] = {
        {"SilentPeer", {{"m2000,4", ""}}, false, "no answer to 'm2000,4'"},
        {"PeerGone", {}, true, "connection lost"},
        {"NonsenseMemory", {{"m2000,4", frame("zz")}}, false, "answered 'm2000,4'"},
        {"TargetEnded", {{"m2000,4", frame("W00")}}, false, "the target ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubScript script;
        for (auto &[packet, reply] : c.overrides)
            script.overrides[packet] = reply;
        // An empty override means silence.
        FakeStub stub(
            [script](const std::string &packet) -> std::optional<std::string> {
                auto reply = script(packet);
                // A bare empty string stands for silence here, unlike frame(""), which is a real
                // packet with no data.
                if (reply && reply->empty())
                    return std::nullopt;
                return reply;
            },
            true);
        // The short timeout applies to the handshake too, and is how long the silent case waits
        // before it fails.
        auto remote = open_remote(stub, 200ms);
        ASSERT_TRUE(remote) << remote.error().message;
        if (c.hang_up)
            stub.hang_up();
        // Four bytes at 0x2000 make the packet "m2000,4" that the overrides name. Without an
        // override the stub would answer E14, which counts as zero bytes read and not as a
        // failure.
        std::vector<std::byte> out(4);
        auto got = remote->read_memory(0x2000, out);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
        EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
    }
}

TEST(RemoteClient, RefusesAStubWithoutTargetDescription)
{
    StubScript script;
    // Leaves out qXfer:features:read+. The key has to be the client's exact packet: with any other
    // text the script's usual answer would apply and the open would succeed.
    script.overrides["qSupported:xmlRegisters=i386"] = frame("PacketSize=1000");
    FakeStub stub(script, true);
    auto remote = open_remote(stub);
    ASSERT_FALSE(remote);
    EXPECT_NE(remote.error().message.find("target description"), std::string::npos);
}

TEST(RemoteClient, WaitsForAStopOrAWakeUpAndInterrupts)
{
    StubScript script;
    FakeStub stub(script, true);
    auto remote = open_remote(stub);
    ASSERT_TRUE(remote) << remote.error().message;
    // The script stays silent after this, so the target counts as running through both waits until
    // the interrupt.
    ASSERT_TRUE(remote->resume());

    // Nothing arrives: the wait ends at its time.
    auto wait = remote->wait_stop(Clock::now() + 20ms);
    ASSERT_TRUE(wait) << wait.error().message;
    EXPECT_EQ(wait->outcome, StopWait::Outcome::timed_out);

    // A readable descriptor beside the socket ends it too.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    UniqueFd wake_read(wake[0]), wake_write(wake[1]);
    // Written before the wait begins, so the wait ends at once and not after its 2 seconds.
    ASSERT_EQ(::write(wake_write.get(), "x", 1), 1);
    wait = remote->wait_stop(Clock::now() + 2s, wake_read.get());
    ASSERT_TRUE(wait) << wait.error().message;
    EXPECT_EQ(wait->outcome, StopWait::Outcome::woken);

    // The interrupt is the bare 0x03 byte, and the stop reply answers it.
    auto reply = remote->interrupt_and_wait();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply.value(), "T02thread:01;");
    // The stub counts the byte before it sends the stop reply, so the count is in place once the
    // call has returned.
    EXPECT_TRUE(stub.saw_interrupt());
}

}  // namespace
}  // namespace hostkernel::gdb
