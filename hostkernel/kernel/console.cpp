/*
 * Turns guest text into bytes for the terminal and writes them out. show renders the whole text
 * first: render_console_text splits it at line feeds when colour is on, and append_escaped
 * decides, one UTF-8 sequence at a time, what passes and what is escaped. write_all then sends the
 * result. Nothing is remembered between calls, so a UTF-8 sequence split over two texts is escaped
 * in both.
 */
#include "kernel/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace hostkernel {

namespace {

constexpr std::string_view reset_sequence = "\x1b[0m";

// The length of the valid UTF-8 sequence starting at `at`, or 0 when the byte
// there does not start one. Overlong forms, surrogates, code points above
// U+10FFFF and sequences cut short by the end of the text are all invalid.
size_t utf8_sequence_length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    // Only the second byte's range depends on the lead byte. For e0 80 80 the lower bound rises to
    // a0, so the sequence is refused.
    unsigned char second_low = 0x80, second_high = 0xbf;
    if (lead < 0x80)
        return 1;
    // c0 and c1 are left out because they could only begin overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            second_low = 0xa0;  // below is overlong
        if (lead == 0xed)
            second_high = 0x9f;  // above are the surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            second_low = 0x90;  // below is overlong
        if (lead == 0xf4)
            second_high = 0x8f;  // above is past U+10FFFF
    } else {
        return 0;
    }
    // Must come before byte(1) is looked at, which might lie past the end of the text.
    if (text.size() - at < length)
        return 0;
    if (byte(1) < second_low || byte(1) > second_high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

bool is_terminal_control(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f ||
           (byte >= 0x80 && byte <= 0x9f);
}

void append_escaped_byte(std::string &out, unsigned char byte)
{
    constexpr std::string_view digits = "0123456789abcdef";
    out += "\\x";
    // The high half goes first: 0x1b becomes \x1b.
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

void append_escaped(std::string &out, std::string_view run)
{
    size_t at = 0;
    while (at < run.size()) {
        const size_t length = utf8_sequence_length(run, at);
        const auto lead = static_cast<unsigned char>(run[at]);
        // These are valid UTF-8 yet encode C1 controls, so they need a test of their own: c2 9b is
        // escaped, c2 a0 passes.
        const bool c1_encoded = length == 2 && lead == 0xc2 &&
                                static_cast<unsigned char>(run[at + 1]) <= 0x9f;
        if (length == 0 || (length == 1 && is_terminal_control(lead))) {
            append_escaped_byte(out, lead);
            // Only the bad byte is consumed, so in c3 41 the c3 is escaped and the A still comes
            // out as itself.
            ++at;
        } else if (c1_encoded) {
            append_escaped_byte(out, lead);
            append_escaped_byte(out, static_cast<unsigned char>(run[at + 1]));
            at += 2;
        } else {
            out.append(run.substr(at, length));
            at += length;
        }
    }
}

std::string sgr_colour(int selector, uint32_t rgb)
{
    // Selector 38 with 0xff8000 gives ESC[38;2;255;128;0m.
    return "\x1b[" + std::to_string(selector) + ";2;" + std::to_string((rgb >> 16) & 0xff) +
           ";" + std::to_string((rgb >> 8) & 0xff) + ";" + std::to_string(rgb & 0xff) + "m";
}

}  // namespace

std::string render_console_text(std::string_view text, uint32_t foreground,
                                uint32_t background, bool color)
{
    std::string out;
    if (!color) {
        // Line feeds need no splitting here, as append_escaped lets them through.
        append_escaped(out, text);
        return out;
    }
    const std::string start = sgr_colour(38, foreground) + sgr_colour(48, background);
    while (!text.empty()) {
        const size_t feed = text.find('\n');
        const std::string_view run = text.substr(0, feed);
        if (!run.empty()) {
            out += start;
            append_escaped(out, run);
            out += reset_sequence;
        }
        // Has to leave before remove_prefix: npos + 1 is 0, so nothing would be removed and the
        // loop would never end.
        if (feed == std::string_view::npos)
            break;
        out += '\n';
        text.remove_prefix(feed + 1);
    }
    return out;
}

void Console::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops the rest of the text without telling the caller.
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void Console::show(std::string_view text, uint32_t foreground, uint32_t background)
{
    write_all(render_console_text(text, foreground, background, color_));
}

void Console::reset_attributes()
{
    if (color_)
        write_all(reset_sequence);
}

}  // namespace hostkernel
