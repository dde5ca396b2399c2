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
std::string render_console_text(std::string_view text, uint32_t foreground,
                                uint32_t background, bool color);

// The guest's console: renders texts and writes them to one descriptor.
class Console {
public:
    Console(int fd, bool color) : fd_(fd), color_(color) {}

    void show(std::string_view text, uint32_t foreground, uint32_t background);

    // Restores the terminal's default attributes (used when a run is cut short).
    void reset_attributes();

    bool color() const { return color_; }

private:
    int fd_;
    bool color_;
};

}  // namespace hostkernel
