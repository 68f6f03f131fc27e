// The ANSI console against ANSI art's own renderer: libansilove draws a
// generated ANS stream as a picture, and Gannet's screen after the same
// bytes is drawn by libansilove too, as the PC's (character, attribute)
// cells in the same font; the two pictures must agree pixel for pixel.
// Blinking and bright backgrounds (iCE colours) both.
//
// libansilove reads ANSI as art files are written, not as a terminal: LF
// is CR LF, HT moves eight columns, a move past an edge is not stopped,
// nothing scrolls, and after column 80 it goes to the next row before
// anything else. The streams keep to what both read alike: glyphs, colour
// codes each starting from 0, positions and moves inside the screen, CR
// LF, saves and restores, and after column 80 only more glyphs.
#include <ansilove.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "machine/scan_codes.h"
#include "program_fixture.h"
#include "sim/sim.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

Picture decode(const uint8_t* png, int length) {
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png, size_t(length))) return p;
    image.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return Picture{};
    p.width = int(image.width);
    p.height = int(image.height);
    return p;
}

// One of libansilove's loaders over bytes in memory; png, if given, gets
// the picture's file.
Picture render(std::string bytes, bool ice, int (*loader)(ansilove_ctx*, ansilove_options*),
               std::string* png = nullptr) {
    ansilove_ctx ctx{};
    ansilove_options o{};
    if (ansilove_init(&ctx, &o) != 0) return {};
    o.columns = 80;
    o.bits = 8;
    o.font = ANSILOVE_FONT_CP437;
    o.icecolors = ice;
    ctx.buffer = reinterpret_cast<uint8_t*>(bytes.data());
    ctx.length = bytes.size();
    Picture p;
    if (loader(&ctx, &o) == 0) {
        p = decode(ctx.png.buffer, ctx.png.length);
        if (png) png->assign(reinterpret_cast<const char*>(ctx.png.buffer), size_t(ctx.png.length));
    } else ADD_FAILURE() << "libansilove: " << ansilove_error(&ctx);
    ctx.buffer = nullptr;  // ours, not a mapped file
    ansilove_clean(&ctx);
    return p;
}

// What of Gannet's screen is drawn: the terminal area, the whole screen
// with the status line, or the review's whole document (the lines that
// scrolled off, oldest first, then the terminal area).
enum class View { area, screen, scrolled_back };

// Rows 1 to rows of the screen as (character, attribute) pairs, into cells
// from byte at on. A blinking cell is drawn in its plain background, as the
// screen shows it between blinks.
void take_rows(const sim::Sim& s, int rows, bool ice, std::string& cells, size_t at = 0) {
    if (cells.size() < at + size_t(rows) * 160) cells.resize(at + size_t(rows) * 160);
    for (int r = 1; r <= rows; r++) {
        for (int c = 1; c <= 80; c++) {
            cells[at++] = char(s.char_at(c, r));
            cells[at++] = char(ice ? s.attr_at(c, r) : s.attr_at(c, r) & 0x7F);
        }
    }
}

// The review from its oldest line, a screen (PgDn) at a time; row 25 says
// which view of how many ("Review 1/18"), the first line on row 1.
std::string scrolled_back(sim::Sim& s, bool ice) {
    s.alt('r');
    s.run_for_ms(100);
    s.ext(machine::scan::home);
    s.run_for_ms(100);
    std::string cells;
    for (int page = 0;; page++) {
        const std::string row = s.row(25);
        int top = 0, views = 0;
        if (std::sscanf(row.c_str(), "Review %d/%d", &top, &views) != 2 || page > views) {
            ADD_FAILURE() << "no review on row 25: " << row;
            return cells;
        }
        take_rows(s, 24, ice, cells, size_t(top - 1) * 160);
        if (top == views) return cells;
        s.ext(machine::scan::pgdn);
        s.run_for_ms(100);
    }
}

// Gannet's screen after the bytes, as (character, attribute) pairs.
std::string gannet_cells(const std::string& bytes, bool ice, View view = View::area) {
    sim::Sim s;
    s.ansi_console();
    if (ice) s.blinking_off_at_start();
    sim::Peer& peer = s.peer(3);
    s.start();
    EXPECT_TRUE(s.run_until([&] { return peer.sent_text().find('\r') != std::string::npos; }, 5000));
    s.run_for_ms(600);
    peer.send(bytes);
    s.run_for_ms(int64_t(bytes.size()) * 11 / 10 + 200);
    EXPECT_EQ(s.blinking(), !ice);
    if (view == View::scrolled_back) return scrolled_back(s, ice);
    std::string cells;
    take_rows(s, view == View::screen ? 25 : 24, ice, cells);
    return cells;
}

// An ANS stream of the kind art files are: colour runs in CP437 glyphs,
// rows of 80, jumps and moves, saves and restores. Art taller than the
// screen scrolls it; then a position or a restore means another row to the
// screen than to the file, so those come only while nothing has scrolled
// since, and moves stay within the rows on the screen. A row scrolled in
// takes the colours in force on the screen and stays black in
// libansilove's picture, so the screen scrolls only in plain colours.
class ArtFile {
public:
    ArtFile(unsigned seed, bool ice, int rows = 24) : random_(seed), ice_(ice), rows_(rows) {}

    std::string make(size_t length) {
        while (out_.size() < length && !(pending_ && row_ == rows_)) step();
        return out_;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    uint8_t glyph() {
        switch (pick(0, 7)) {
        case 0: return uint8_t(pick(0x01, 0x06));
        case 1: return uint8_t(pick(0x0E, 0x19));
        case 2: return uint8_t(pick(0x1C, 0x1F));
        case 3:
        case 4: return uint8_t(0xB0 + pick(0, 3) * 0x10 + pick(0, 15));  // shades and boxes
        case 5: return uint8_t(pick(0x7F, 0xFF));
        default: return uint8_t(pick(0x20, 0x7E));
        }
    }

    int bottom() const { return top_ + 23; }
    void next_row() {
        if (++row_ > bottom()) ++top_;
        column_ = 1;
    }

    void glyphs(int n) {
        while (n-- > 0 && !(pending_ && row_ == rows_)) {
            if (!plain_ && !pending_ && column_ == 80 && row_ == bottom() && bottom() < rows_) return;
            if (pending_) {
                next_row();
                pending_ = false;
            }
            out_ += char(glyph());
            if (column_ == 80) pending_ = true;
            else ++column_;
        }
    }

    void step() {
        if (pending_) {  // after column 80 only glyphs read alike
            glyphs(pick(1, 30));
            return;
        }
        const int what = pick(0, 99);
        if (what < 35) {
            glyphs(pick(1, pick(0, 2) ? 20 : 120));
        } else if (what < 55) {
            // Each code from a reset: libansilove adds up bold and blink.
            std::string s = "\x1b[0";
            if (pick(0, 2) == 0) s += ";1";
            const bool blink = pick(0, 2) == 0;
            if (blink) s += ";5";
            if (!(blink && ice_) && pick(0, 5) == 0) s += ";7";
            if (pick(0, 3)) s.append(";").append(std::to_string(30 + pick(0, 7)));
            if (pick(0, 3)) s.append(";").append(std::to_string(40 + pick(0, 7)));
            plain_ = s == "\x1b[0";
            out_ += s + "m";
        } else if (what < 65) {
            if (top_ > 1) return;
            row_ = pick(1, 24);
            column_ = pick(1, 80);
            out_ += "\x1b[" + std::to_string(row_) + ";" + std::to_string(column_) + (pick(0, 1) ? "H" : "f");
        } else if (what < 80) {
            const char final = "ABCD"[pick(0, 3)];
            const int room = final == 'A'   ? row_ - top_
                             : final == 'B' ? bottom() - row_
                             : final == 'C' ? 80 - column_
                                            : column_ - 1;
            if (room == 0) return;
            const int n = pick(1, room);
            out_ += "\x1b[" + std::to_string(n) + final;
            if (final == 'A') row_ -= n;
            if (final == 'B') row_ += n;
            if (final == 'C') column_ += n;
            if (final == 'D') column_ -= n;
        } else if (what < 90) {
            if (row_ == rows_) return;
            if (!plain_ && row_ == bottom()) {
                out_ += "\x1b[0m";
                plain_ = true;
            }
            out_ += "\r\n";
            next_row();
        } else if (pick(0, 1)) {
            out_ += "\x1b[s";
            saved_ = {column_, row_};
            saved_top_ = top_;
        } else {
            if (saved_top_ != top_) return;
            out_ += "\x1b[u";
            column_ = saved_[0];
            row_ = saved_[1];
        }
    }

    std::mt19937 random_;
    bool ice_;
    int rows_;  // of the file; the screen has 24
    std::string out_;
    int column_ = 1, row_ = 1;  // in the file
    int top_ = 1, saved_top_ = 1;  // the file's row on the screen's first
    bool plain_ = true;            // colours reset
    bool pending_ = false;
    std::vector<int> saved_ = {1, 1};
};

// Where the pictures differ, by character cell (16 pixel rows in this font).
std::string differences(const Picture& art, const Picture& screen, const std::string& cells) {
    std::ostringstream out;
    int shown = 0;
    const int rows = art.height / 16;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < 80; c++) {
            bool same = true;
            for (int y = r * 16; y < r * 16 + 16 && same; y++)
                for (int x = c * 8; x < c * 8 + 8 && same; x++)
                    for (int k = 0; k < 3; k++)
                        same = same && art.rgb[size_t(y * art.width + x) * 3 + k] ==
                                           screen.rgb[size_t(y * screen.width + x) * 3 + k];
            if (!same && shown++ < 6) {
                const size_t at = size_t(r * 80 + c) * 2;
                out << "row " << r + 1 << " column " << c + 1 << ": Gannet has glyph " << int(uint8_t(cells[at]))
                    << " in attribute " << std::hex << int(uint8_t(cells[at + 1])) << std::dec << "\n";
            }
        }
    }
    return out.str();
}

}  // namespace

TEST(AnsiPixels, GeneratedArtLooksAsLibansiloveDrawsIt) {
    for (bool ice : {false, true}) {
        for (unsigned seed : {11u, 12u, 13u}) {
            SCOPED_TRACE(std::string(ice ? "iCE colours" : "blinking") + ", seed " + std::to_string(seed));
            const std::string bytes = ArtFile(seed, ice).make(3000);
            const std::string cells = gannet_cells(bytes, ice);
            const Picture art = render(bytes, ice, ansilove_ansi);
            const Picture screen = render(cells, true, ansilove_binary);
            ASSERT_EQ(art.width, 640);
            ASSERT_EQ(screen.width, 640);
            ASSERT_EQ(screen.height, 24 * 16);
            ASSERT_GE(art.height, 16 * 20) << "the art covers most of the screen";
            ASSERT_LE(art.height, screen.height);
            EXPECT_EQ(differences(art, screen, cells), "") << sim::Peer::hex(bytes.substr(0, 200));
        }
    }
}

// A corpus of generated art, screen-sized and taller than the screen, with
// blinking and with iCE colours, each file drawn by libansilove and from
// Gannet's cells (the taller ones from the review's whole document); prints
// how many pictures are identical. ./art runs it.
TEST(AnsiPixels, DISABLED_Corpus) {
    struct Group {
        std::string name;
        bool ice;
        bool tall;
        int files;
        int identical = 0, lowest = 1 << 30, highest = 0;  // rows of the art
    };
    std::vector<Group> groups = {{"80 x 24, blinking", false, false, 100},
                                 {"80 x 24, iCE colours", true, false, 100},
                                 {"taller, blinking", false, true, 50},
                                 {"taller, iCE colours", true, true, 50}};
    int shown = 0, taller = 0;
    for (Group& g : groups) {
        for (int i = 0; i < g.files; i++) {
            const unsigned seed = 1000u + unsigned(i);
            const int rows = g.tall ? 25 + int(seed * 7 % 76) : 24;
            const size_t length = g.tall ? size_t(rows) * 250 : 1500 + size_t(i % 6) * 500;
            const std::string bytes = ArtFile(seed, g.ice, rows).make(length);
            const std::string cells = gannet_cells(bytes, g.ice, g.tall ? View::scrolled_back : View::area);
            const Picture art = render(bytes, g.ice, ansilove_ansi);
            const Picture screen = render(cells, true, ansilove_binary);
            if (g.tall) taller += art.height > 24 * 16;
            g.lowest = std::min(g.lowest, art.height / 16);
            g.highest = std::max(g.highest, art.height / 16);
            std::string wrong;
            if (art.width != 640 || screen.width != 640) wrong = "not 80 columns wide\n";
            else if (art.height > screen.height)
                wrong = "the art has " + std::to_string(art.height / 16) + " rows, Gannet " +
                        std::to_string(screen.height / 16) + "\n";
            else wrong = differences(art, screen, cells);
            if (wrong.empty()) g.identical++;
            else if (shown++ < 5) std::cout << g.name << ", seed " << seed << ":\n" << wrong;
        }
    }
    int identical = 0, files = 0;
    std::printf("\nGenerated ANSI art, libansilove's picture against Gannet's cells in the same 8x16 CP437 font:\n");
    for (const Group& g : groups) {
        std::printf("  %-28s %3d of %3d identical (art of %d to %d rows)\n", g.name.c_str(), g.identical, g.files,
                    g.lowest, g.highest);
        identical += g.identical;
        files += g.files;
    }
    std::printf("  %-28s %3d of %3d identical; %d taller than the screen, compared whole with the review\n", "all",
                identical, files, taller);
    EXPECT_EQ(identical, files);
}

// The README's pictures: one screen of generated art in iCE colours as
// libansilove draws it, and Gannet's whole screen after it, status line
// included, into the folder GANNET_ART_PICTURES names. ./art --pictures.
TEST(AnsiPixels, DISABLED_Pictures) {
    const char* folder = std::getenv("GANNET_ART_PICTURES");
    if (!folder) GTEST_SKIP() << "GANNET_ART_PICTURES names no folder";
    const std::string bytes = ArtFile(21, true).make(3000);
    std::string art_png, gannet_png;
    const Picture art = render(bytes, true, ansilove_ansi, &art_png);
    const std::string cells = gannet_cells(bytes, true, View::screen);
    const Picture screen = render(cells, true, ansilove_binary, &gannet_png);
    ASSERT_EQ(screen.height, 25 * 16);
    ASSERT_LE(art.height, 24 * 16);
    EXPECT_EQ(differences(art, screen, cells), "");
    for (const auto& [name, png] :
         {std::pair{"ansi-art-ansilove.png", &art_png}, {"ansi-art-gannet.png", &gannet_png}}) {
        std::ofstream(std::string(folder) + "/" + name, std::ios::binary) << *png;
        std::printf("%s/%s\n", folder, name);
    }
}
