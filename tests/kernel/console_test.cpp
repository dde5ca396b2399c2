/*
 * Pins down how guest text looks on a console. A table of cases runs render_console_text with and
 * without colour, and the last test sends text through a Console into a captured descriptor and
 * compares it with that same function, so it relies on the table for the exact bytes.
 */
#include "kernel/console.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace hostkernel {
namespace {

using testing::CapturedOutput;

// 38;2 sets the foreground and 48;2 the background, each followed by red, green and blue in
// decimal: 0x00ff00 becomes 0;255;0.
const std::string green_on_black = "\x1b[38;2;0;255;0m\x1b[48;2;0;0;0m";
const std::string reset = "\x1b[0m";

struct RenderCase {
    const char *name;
    std::string text;
    std::string plain;     // rendered without colour
    std::string coloured;  // with green on black
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RenderCase &c, std::ostream *out) { *out << c.name; }

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, EscapesControlsAndWrapsRunsInColour)
{
    const RenderCase &c = GetParam();
    EXPECT_EQ(render_console_text(c.text, 0x00ff00, 0x000000, false), c.plain);
    EXPECT_EQ(render_console_text(c.text, 0x00ff00, 0x000000, true), c.coloured);
}

// For a nonempty text without line feeds, where the whole output is a single coloured run. Cases
// with line feeds or no text spell out both forms.
RenderCase same(const char *name, std::string text, std::string shown)
{
    return {name, text, shown, green_on_black + shown + reset};
}

// Bytes that form no valid UTF-8 are escaped one by one, and the text after them goes on as usual.
// Some literals are split because a hex escape takes in all hex digits that follow: "\x9b31m"
// would not start with the byte 0x9b.
INSTANTIATE_TEST_SUITE_P(
    Cases, Render,
    ::testing::Values(
        RenderCase{"Empty", "", "", ""},
        RenderCase{"LineFeedsResetFirst", "one\ntwo\n", "one\ntwo\n",
                   green_on_black + "one" + reset + "\n" + green_on_black + "two" + reset + "\n"},
        RenderCase{"EmptyRunsAddNothing", "\n\nx", "\n\nx", "\n\n" + green_on_black + "x" + reset},
        same("TabAndBackslashPass", "a\tb\\x1b", "a\tb\\x1b"),
        same("Escape", "\x1b[2J", "\\x1b[2J"),
        same("CarriageReturnAndBell", "a\rb\a", "a\\x0db\\x07"),
        same("Nul", std::string("a\0b", 3), "a\\x00b"),
        same("Delete", "\x7f", "\\x7f"),
        same("RawC1", "\x9b" "31m\x85", "\\x9b31m\\x85"),
        same("EncodedC1", "\xc2\x9b" "31m\xc2\x80", "\\xc2\\x9b31m\\xc2\\x80"),
        same("Utf8Passes", "caf\xc3\xa9 \xc2\xa0 \xe2\x86\x92 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
             "caf\xc3\xa9 \xc2\xa0 \xe2\x86\x92 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"),
        same("Overlong", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
             "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"),
        same("Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"),
        same("BeyondUnicode", "\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"),
        same("StrayContinuationAndFF", "\x80\xbf\xff", "\\x80\\xbf\\xff"),
        same("TruncatedThenAscii", "\xe2\x82" "A\xf0\x9f\x98", "\\xe2\\x82A\\xf0\\x9f\\x98")),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RenderColour, ComponentsAreDecimal)
{
    // Six different components, so swapped channels or colours would show: 0x12, 0x34, 0x56 are
    // 18, 52, 86.
    EXPECT_EQ(render_console_text("x", 0x123456, 0xfedcba, true),
              "\x1b[38;2;18;52;86m\x1b[48;2;254;220;186mx\x1b[0m");
}

TEST(ConsoleTest, ShowWritesTheRenderedTextAndResetOnlyWithColour)
{
    // Long enough to show a write that stops early, with an escaped byte after the line feed to
    // start a second run.
    const std::string text = std::string(100000, 'z') + "\n\x1b";
    for (bool colour : {false, true}) {
        CapturedOutput output;
        Console console(output.fd(), colour);
        console.show(text, 0xff8000, 0);
        // The expected text has no trace of this call: an empty text adds nothing, not even colour
        // codes.
        console.show("", 0xff8000, 0);
        console.reset_attributes();
        EXPECT_EQ(output.text(),
                  render_console_text(text, 0xff8000, 0, colour) + (colour ? reset : ""));
    }
}

}  // namespace
}  // namespace hostkernel
