#include "host/renderer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sjis.h"
#include "system/prompt_lines.h"
#include "system/texts.h"
#include "support/vt_screen.h"

namespace jw {
namespace {

using test::console_colour;
using test::VtScreen;

// Puts Shift JIS bytes into the model's cells as printing would, each
// double-byte character marked as its two halves.
void put(Console& console, int row, int column, const std::string& bytes, int colour = 7) {
    Cell attribute = attribute_of(colour);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        Cell& cell = console.cell(row, column++);
        cell = attribute;
        cell.byte = static_cast<unsigned char>(bytes[i]);
        if (is_lead_byte(cell.byte) && i + 1 < bytes.size() && column <= screen_columns) {
            cell.half = Half::first;
            Cell& second = console.cell(row, column++);
            second = attribute;
            second.byte = static_cast<unsigned char>(bytes[++i]);
            second.half = Half::second;
        }
    }
    ++console.row_generation[row - 1];
}

// The two frames of the main screen, drawn pixel by pixel.
void draw_frames(Console& console) {
    auto set = [&](int x, int y, int colour) { console.pixels[y * plane_width + x] = static_cast<std::uint8_t>(colour); };
    for (int x = 60; x <= 200; ++x) set(x, 5, 7), set(x, 250, 7);
    for (int y = 5; y <= 250; ++y) set(60, y, 7), set(200, y, 7);
    for (int y = 1; y <= 80; ++y)
        for (int x = 240; x <= 560; ++x) set(x, y, 1);
    ++console.plane_generation;
}

struct Screen {
    explicit Screen(TerminalLook look = {}, int rows = 25, int columns = 80)
        : renderer(make_renderer(look, rows, columns)), vt(rows, columns, look.ambiguous_wide) {}
    std::string frame(const Console& console, bool show_cursor = false) {
        std::string out = render_frame(renderer, console, show_cursor);
        vt.feed(out);
        return out;
    }
    Renderer renderer;
    VtScreen vt;
};

const std::string sjis_lines = "\x90\xFC\x90\x94\x81\xA8";   // 線数→
const std::string sjis_swatch = "\x81\xA1\x81\xA1\x81\xA1";  // ■■■

TEST(Renderer, CellsColoursAndAttributes) {
    Console console;
    put(console, 1, 1, "Hello", 4);
    put(console, 2, 10, "AB", 8 + 2);   // green, reverse
    put(console, 3, 5, "C", 16 + 6);    // yellow, blinking
    for (bool truecolor : {false, true}) {
        Screen screen(TerminalLook{Charset::utf8, truecolor, false});
        screen.frame(console);
        const auto& vt = screen.vt;
        EXPECT_EQ(vt.text(1, 1, 5), "Hello");
        EXPECT_EQ(console_colour(vt.at(1, 1).fg), 4);
        EXPECT_EQ(vt.text(2, 10, 11), "AB");
        EXPECT_TRUE(vt.at(2, 10).reverse);
        EXPECT_EQ(console_colour(vt.at(2, 10).fg), 2);
        EXPECT_TRUE(vt.at(3, 5).blink);
        EXPECT_EQ(console_colour(vt.at(3, 5).fg), 6);
        // Every cell on an explicit black background, never the terminal's own.
        for (int row = 1; row <= 25; ++row)
            for (int column = 1; column <= 80; ++column) ASSERT_EQ(console_colour(vt.at(row, column).bg), 0);
        if (truecolor) {
            EXPECT_EQ(vt.at(1, 1).fg, test::truecolor_flag | 0xFF0000);
            EXPECT_EQ(vt.at(1, 6).bg, test::truecolor_flag | 0x000000);
        } else {
            EXPECT_EQ(vt.at(1, 1).fg, 8 + 1);  // bright red
            EXPECT_EQ(vt.at(1, 6).bg, 0);      // plain black, not the bright (grey) one
        }
        EXPECT_EQ(vt.scrolled, 0);
        EXPECT_TRUE(vt.unhandled.empty());
    }
}

TEST(Renderer, DoubleByteCharactersStandInTheirCellsAtEitherWidth) {
    Console console;
    put(console, 13, 11, sjis_lines + " 12 ");
    put(console, 6, 10, " " + sjis_swatch + "x");
    put(console, 2, 79, "\x8A\xBF");  // 漢 in the last two columns
    for (bool wide : {false, true}) {
        Screen screen(TerminalLook{Charset::utf8, false, wide});
        screen.frame(console);
        // Overwrite part of the row afterwards: the frame that follows must
        // put things right as well.
        put(console, 6, 13, "\x81\xA8");  // → over the second swatch
        screen.frame(console);
        const auto& vt = screen.vt;
        SCOPED_TRACE(wide ? "ambiguous wide" : "ambiguous narrow");
        EXPECT_EQ(vt.at(13, 11).text, "線");
        EXPECT_EQ(vt.at(13, 13).text, "数");
        EXPECT_EQ(vt.at(13, 15).text, "→");
        EXPECT_EQ(vt.at(13, 18).text, "1");
        EXPECT_EQ(vt.at(13, 19).text, "2");
        EXPECT_EQ(vt.at(6, 11).text, "■");
        EXPECT_EQ(vt.at(6, 13).text, "→");
        EXPECT_EQ(vt.at(6, 15).text, "■");
        EXPECT_EQ(vt.at(6, 17).text, "x");
        EXPECT_EQ(vt.at(2, 79).text, "漢");
        if (!wide) {
            EXPECT_EQ(vt.at(6, 12).text, " ");  // the cell a narrow ■ did not cover
        }
        EXPECT_EQ(vt.scrolled, 0);
    }
}

TEST(Renderer, ControlAndUndefinedBytesShowAsPlaceholders) {
    Console console;
    put(console, 1, 1, std::string("a\x1B[2J\x07\x0D\x7F\\~", 10));
    put(console, 2, 1, "\x80\xA0\xFD\xB1");  // undefined, undefined, undefined, ｱ
    put(console, 3, 80, "\x82");             // a lead byte with no room for its trail
    Screen screen;
    std::string out = screen.frame(console);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find('\x0D'), std::string::npos);
    EXPECT_EQ(out.find("\x1B[2J"), std::string::npos);
    const auto& vt = screen.vt;
    EXPECT_TRUE(vt.control_bytes.empty());
    EXPECT_EQ(vt.bells, 0);
    EXPECT_EQ(vt.text(1, 1, 10), "a␛[2J␇␍␡\\~");
    EXPECT_EQ(vt.text(2, 1, 4), "␦␦␦ｱ");
    EXPECT_EQ(vt.at(3, 80).text, "␦");
}

TEST(Renderer, BothFramesOfTheMainScreen) {
    Console console;
    draw_frames(console);
    put(console, 2, 35, "\x82\x69\x82\x76");  // ＪＷ of the title over the blue area
    Screen screen;
    screen.frame(console);
    const auto& vt = screen.vt;
    // The white frame: edges through columns 8 and 26, rows 1 and 16.
    EXPECT_EQ(vt.at(1, 8).text, "┌");
    EXPECT_EQ(vt.at(1, 26).text, "┐");
    EXPECT_EQ(vt.at(16, 8).text, "└");
    EXPECT_EQ(vt.at(16, 26).text, "┘");
    for (int column = 9; column <= 25; ++column) {
        EXPECT_EQ(vt.at(1, column).text, "─") << column;
        EXPECT_EQ(vt.at(16, column).text, "─") << column;
    }
    for (int row = 2; row <= 15; ++row) {
        EXPECT_EQ(vt.at(row, 8).text, "│") << row;
        EXPECT_EQ(vt.at(row, 26).text, "│") << row;
        EXPECT_EQ(vt.at(row, 9).text, " ");
    }
    EXPECT_EQ(console_colour(vt.at(1, 8).fg), 7);
    EXPECT_EQ(console_colour(vt.at(1, 8).bg), 0);
    // The blue area: columns 31-71 of rows 1-5.
    for (int row = 1; row <= 5; ++row) {
        for (int column = 31; column <= 70; ++column)
            ASSERT_EQ(console_colour(vt.at(row, column).bg), 1) << row << "," << column;
        EXPECT_EQ(console_colour(vt.at(row, 30).bg), 0);
    }
    EXPECT_EQ(vt.text(1, 31, 70), std::string(40, ' '));  // its first pixel row is black, and no line
    for (int row = 2; row <= 5; ++row) {
        EXPECT_EQ(vt.at(row, 71).text, "▏");  // its one-pixel right edge
        EXPECT_EQ(console_colour(vt.at(row, 71).fg), 1);
    }
    EXPECT_EQ(console_colour(vt.at(6, 40).bg), 0);
    // The title over it: white on blue.
    EXPECT_EQ(vt.at(2, 35).text, "Ｊ");
    EXPECT_EQ(console_colour(vt.at(2, 35).fg), 7);
    EXPECT_EQ(console_colour(vt.at(2, 35).bg), 1);
    EXPECT_EQ(console_colour(vt.at(2, 36).bg), 1);

    // A terminal that draws box characters two columns wide gets plain ones.
    Screen wide(TerminalLook{Charset::utf8, false, true});
    wide.frame(console);
    EXPECT_EQ(wide.vt.text(1, 8, 26), "+-----------------+");
    EXPECT_EQ(wide.vt.at(9, 8).text, "|");
    EXPECT_EQ(wide.vt.at(9, 26).text, "|");
    EXPECT_EQ(console_colour(wide.vt.at(3, 50).bg), 1);
}

TEST(RendererGraphics, CellShapes) {
    PixelPlane pixels(plane_width * plane_height);
    auto fill = [&](int x1, int y1, int x2, int y2, int colour) {
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x) pixels[y * plane_width + x] = static_cast<std::uint8_t>(colour);
    };
    fill(8, 0, 15, 7, 2);       // cell (1,2): upper half green
    fill(16, 16, 23, 31, 3);    // cell (2,3): all cyan
    fill(32, 48, 35, 63, 4);    // cell (4,5): left half red
    fill(48, 80, 55, 81, 5);    // cell (6,7): upper eighth magenta
    EXPECT_EQ(classify_graphics_cell(pixels, 1, 2, false), (GraphicsCell{2, 0, 0x2580}));
    EXPECT_EQ(classify_graphics_cell(pixels, 2, 3, false), (GraphicsCell{3, 3, 0}));
    EXPECT_EQ(classify_graphics_cell(pixels, 4, 5, false), (GraphicsCell{4, 0, 0x258C}));
    EXPECT_EQ(classify_graphics_cell(pixels, 6, 7, false), (GraphicsCell{5, 0, 0x2594}));
    EXPECT_EQ(classify_graphics_cell(pixels, 1, 1, false), (GraphicsCell{0, 0, 0}));
    // A crossing of two lines.
    fill(100, 100, 150, 100, 6);
    fill(124, 90, 124, 130, 6);
    EXPECT_EQ(classify_graphics_cell(pixels, 7, 16, false).glyph, U'┼');
    EXPECT_EQ(classify_graphics_cell(pixels, 7, 16, true).glyph, U'+');
}

TEST(Renderer, WritesOnlyWhatChanged) {
    Console console;
    draw_frames(console);
    put(console, 5, 5, "ABC");
    Screen screen;
    std::string first = screen.frame(console);
    EXPECT_GT(first.size(), 2000u);
    EXPECT_EQ(screen.frame(console), "");  // nothing changed, nothing written

    put(console, 20, 10, "X");
    std::string second = screen.frame(console);
    EXPECT_LT(second.size(), 40u);
    EXPECT_EQ(screen.vt.at(20, 10).text, "X");

    // Rows whose generation stayed are not looked at again.
    console.cell(21, 1).byte = 'Y';
    EXPECT_EQ(screen.frame(console), "");
    ++console.row_generation[20];
    screen.frame(console);
    EXPECT_EQ(screen.vt.at(21, 1).text, "Y");

    // Taking a frame away from the plane redraws the cells it covered.
    std::fill(console.pixels.begin(), console.pixels.end(), 0);
    ++console.plane_generation;
    screen.frame(console);
    EXPECT_EQ(screen.vt.at(1, 8).text, " ");
    EXPECT_EQ(console_colour(screen.vt.at(3, 40).bg), 0);

    // A whole redraw clears the terminal first and brings everything back.
    redraw_whole(screen.renderer);
    std::string whole = screen.frame(console);
    EXPECT_EQ(whole.find("\x1b[0m\x1b[H\x1b[2J"), 0u);
    EXPECT_EQ(screen.vt.text(5, 5, 7), "ABC");
    EXPECT_EQ(console_colour(screen.vt.at(25, 80).bg), 0);
}

TEST(Renderer, CursorOnlyWhileTheEditorWaits) {
    Console console;
    console.cursor_row = 20;
    console.cursor_column = 58;
    Screen screen;
    screen.frame(console, true);
    EXPECT_FALSE(screen.vt.cursor_visible && screen.renderer.cursor_visible);

    console.cursor_shown = true;
    screen.frame(console, true);
    EXPECT_TRUE(screen.vt.cursor_visible);
    EXPECT_EQ(screen.vt.cursor_row, 20);
    EXPECT_EQ(screen.vt.cursor_column, 58);
    EXPECT_EQ(screen.vt.cursor_shape, 1);

    console.insert_cursor = true;
    put(console, 20, 58, "a");
    console.cursor_column = 59;
    screen.frame(console, true);
    EXPECT_TRUE(screen.vt.cursor_visible);
    EXPECT_EQ(screen.vt.cursor_column, 59);
    EXPECT_EQ(screen.vt.cursor_shape, 3);

    // Frames in between (the program prints) keep it hidden.
    screen.frame(console, false);
    EXPECT_FALSE(screen.vt.cursor_visible);
}

TEST(Renderer, ASmallTerminalClips) {
    Console console;
    for (int row = 1; row <= 25; ++row) put(console, row, 1, std::string(78, 'a') + "\x8A\xBF");
    Screen screen(TerminalLook{}, 20, 79);
    screen.frame(console);
    EXPECT_EQ(screen.vt.scrolled, 0);
    EXPECT_EQ(screen.vt.text(1, 1, 78), std::string(78, 'a'));
    EXPECT_EQ(screen.vt.at(1, 79).text, " ");  // the double-byte character does not fit
    EXPECT_EQ(screen.vt.text(20, 1, 3), "aaa");
}

TEST(Renderer, AReportWrittenIntoTheConsoleIsDrawnLikeAnyText) {
    Console console;
    put(console, 10, 1, "abc", 6);
    Screen screen;
    screen.frame(console);
    locate(console, 10, 4);
    set_colour(console, 7);
    print_output(console, "\r\n\x83\x74\x83\x40\x83\x43\x83\x8B(ERR=53)\r\nmodule=TELMORA ");
    screen.frame(console);
    EXPECT_EQ(screen.vt.text(10, 1, 3), "abc");
    EXPECT_EQ(screen.vt.text(11, 1, 16), "ファイル(ERR=53)");
    EXPECT_EQ(console_colour(screen.vt.at(11, 1).fg), 7);
    EXPECT_EQ(screen.vt.text(12, 1, 15), "module=TELMORA ");
    EXPECT_EQ(console.cursor_row, 12);
    EXPECT_EQ(console.cursor_column, 16);
    // The renderer shows the model only: what is written over it later is drawn.
    put(console, 11, 1, "zzzzzzzz");
    screen.frame(console);
    EXPECT_EQ(screen.vt.text(11, 1, 8), "zzzzzzzz");
}

// A double-byte character whose other half was written over shows as a
// blank in its cell's colours; the cells keep their bytes. The flows are
// those of the program: a rejected menu answer, then the pass; the menu
// question asked again on row 22; the end of the pass over an answer.
TEST(Renderer, AHalfOverwrittenCharacterShowsAsABlank) {
    struct Case {
        const char* what;
        void (*flow)(Console&);
        int row;
        int to_column;
        const char* shown;
        int orphan_column;
    };
    const Case cases[] = {
        {"SAMPLE, x, 3",
         [](Console& c) {
             locate(c, second_prompt_row, 1);
             print_text(c, text_enter_again, true);
             clear_prompt_lines(c);
             locate(c, second_prompt_row, prompt_column);
             print_text(c, text_circle_progress, false);
             print_number(c, 24, true);
         },
         second_prompt_row, 28, "再入力し 円色変換処理数→  24", 9},
        {"the menu asked again",
         [](Console& c) {
             locate(c, second_prompt_row, 1);
             print_text(c, text_menu, false);
             clear_prompt_lines(c);
         },
         second_prompt_row, 10, "【１】環  ", 9},
        {"the end of the pass over an answer",
         [](Console& c) {
             locate(c, 23, 1);
             set_colour(c, 8 + 6);
             print_text(c, "abcdefghijk\x8A\xBF", false);   // 漢 in columns 12 and 13
             set_colour(c, 7);
             locate(c, 23, 1);
             print_text(c, text_finished, true);
         },
         23, 14, "完了しました  ", 13},
    };
    for (const Case& c : cases) {
        Console console;
        Screen screen;
        screen.frame(console);
        c.flow(console);
        const Cell before = console.cell(c.row, c.orphan_column);
        screen.frame(console);
        EXPECT_EQ(screen.vt.text(c.row, 1, c.to_column), c.shown) << c.what;
        EXPECT_EQ(screen.vt.at(c.row, c.orphan_column).text, " ") << c.what;
        EXPECT_EQ(screen.vt.at(c.row, c.orphan_column).reverse, before.reverse) << c.what;
        EXPECT_NE(before.byte, ' ') << c.what << ": the cell keeps its byte";
    }
}

TEST(Renderer, JapaneseLocaleCharsets) {
    Console console;
    put(console, 1, 1, "\x82\xA0\xB1\x01");  // あ ｱ and a control byte
    Renderer euc = make_renderer(TerminalLook{Charset::euc_jp, false, false}, 25, 80);
    std::string out = render_frame(euc, console, false);
    EXPECT_NE(out.find("\xA4\xA2"), std::string::npos);
    EXPECT_NE(out.find("\x8E\xB1"), std::string::npos);
    EXPECT_EQ(out.find('\x01'), std::string::npos);
    Renderer sjis = make_renderer(TerminalLook{Charset::shift_jis, false, false}, 25, 80);
    out = render_frame(sjis, console, false);
    EXPECT_NE(out.find("\x82\xA0"), std::string::npos);
}

TEST(Renderer, LookFromTheEnvironment) {
    struct Case {
        const char *lc_all, *lc_ctype, *lang, *colorterm;
        Charset charset;
        bool truecolor;
    };
    const Case cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", "truecolor", Charset::utf8, true},
        {nullptr, nullptr, "ja_JP.eucJP", nullptr, Charset::euc_jp, false},
        {"", "ja_JP.SJIS", "C.UTF-8", "24bit", Charset::shift_jis, true},
        {"ja_JP.ujis@x", nullptr, nullptr, "yes", Charset::euc_jp, false},
        {nullptr, nullptr, "de_DE.ISO-8859-1", nullptr, Charset::utf8, false},
        {nullptr, nullptr, nullptr, "TrueColor", Charset::utf8, true},
    };
    for (const auto& c : cases) {
        TerminalLook look = look_from_environment(c.lc_all, c.lc_ctype, c.lang, c.colorterm);
        EXPECT_EQ(look.charset, c.charset) << (c.lang ? c.lang : "");
        EXPECT_EQ(look.truecolor, c.truecolor);
    }
}

}  // namespace
}  // namespace jw
