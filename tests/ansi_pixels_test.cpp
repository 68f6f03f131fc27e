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
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// One of libansilove's loaders over bytes in memory.
Picture render(std::string bytes, bool ice, int (*loader)(ansilove_ctx*, ansilove_options*)) {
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
    if (loader(&ctx, &o) == 0) p = decode(ctx.png.buffer, ctx.png.length);
    else ADD_FAILURE() << "libansilove: " << ansilove_error(&ctx);
    ctx.buffer = nullptr;  // ours, not a mapped file
    ansilove_clean(&ctx);
    return p;
}

// Gannet's terminal area after the bytes, as (character, attribute) pairs.
// A blinking cell is drawn in its plain background, as the screen shows it
// between blinks.
std::string gannet_cells(const std::string& bytes, bool ice) {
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
    std::string cells;
    for (int r = 1; r <= 24; r++) {
        for (int c = 1; c <= 80; c++) {
            cells += char(s.char_at(c, r));
            cells += char(ice ? s.attr_at(c, r) : s.attr_at(c, r) & 0x7F);
        }
    }
    return cells;
}

// An ANS stream of the kind art files are: colour runs in CP437 glyphs,
// rows of 80, jumps and moves, saves and restores.
class ArtFile {
public:
    ArtFile(unsigned seed, bool ice) : random_(seed), ice_(ice) {}

    std::string make(size_t length) {
        while (out_.size() < length && !(pending_ && row_ == 24)) step();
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

    void glyphs(int n) {
        while (n-- > 0 && !(pending_ && row_ == 24)) {
            if (pending_) {
                ++row_;
                column_ = 1;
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
            out_ += s + "m";
        } else if (what < 65) {
            row_ = pick(1, 24);
            column_ = pick(1, 80);
            out_ += "\x1b[" + std::to_string(row_) + ";" + std::to_string(column_) + (pick(0, 1) ? "H" : "f");
        } else if (what < 80) {
            const char final = "ABCD"[pick(0, 3)];
            const int room = final == 'A'   ? row_ - 1
                             : final == 'B' ? 24 - row_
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
            if (row_ == 24) return;
            out_ += "\r\n";
            ++row_;
            column_ = 1;
        } else if (pick(0, 1)) {
            out_ += "\x1b[s";
            saved_ = {column_, row_};
        } else {
            out_ += "\x1b[u";
            column_ = saved_[0];
            row_ = saved_[1];
        }
    }

    std::mt19937 random_;
    bool ice_;
    std::string out_;
    int column_ = 1, row_ = 1;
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
