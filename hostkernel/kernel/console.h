#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostkernel {

// How the console shows a text: the bytes it would write to the terminal.
// With colour, each run of the text between line feeds is wrapped in 24-bit
// SGR sequences for `foreground` and `background` (0xRRGGBB), and the
// attributes are reset before every line feed and at the end, so the
// background never bleeds into the next line. Bytes that could drive the
// terminal (C0 controls but tab and line feed, DEL, C1 controls, and bytes
// that are not valid UTF-8) are shown escaped as \xNN, never sent raw.
//
// Exactly: a non-empty run becomes ESC[38;2;R;G;Bm ESC[48;2;R;G;Bm, the
// escaped run, ESC[0m; a line feed stays a bare line feed, and an empty run
// (two line feeds in a row, or a text starting with one) adds nothing. The
// C1 controls are escaped both as raw bytes 0x80-0x9f and as their UTF-8
// encodings c2 80-c2 9f (each byte). A backslash passes unchanged.
std::string render_console_text(std::string_view text, uint32_t foreground,
                                uint32_t background, bool color);

// The guest's console: renders texts and writes them to one descriptor.
class Console {
public:
    Console(int fd, bool color) : fd_(fd), color_(color) {}

    // One write() of the rendered text (repeated only for the part a partial
    // write left), so texts of the guest never interleave with other output
    // mid-text. A failing console does not fail the guest.
    void show(std::string_view text, uint32_t foreground, uint32_t background);

    // Restores the terminal's default attributes (used when a run is cut short).
    void reset_attributes();

private:
    void write_all(std::string_view bytes);

    int fd_;
    bool color_;
};

}  // namespace hostkernel
