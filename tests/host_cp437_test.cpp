/*
 * Checks the code page 437 table against known Unicode values and the C library's character
 * classes, forwards and back. The fixture sets a UTF-8 character locale before each test and
 * restores the old one afterwards, because the width and control checks depend on that
 * process-wide setting.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <cwctype>

#include "host/screen/cp437.h"

namespace {

class Cp437 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::setlocale(LC_CTYPE, nullptr);
        // Copied, since the next setlocale call may overwrite the string the query returned.
        saved_ = old ? old : "C";
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }
    std::string saved_;
};

TEST_F(Cp437, EveryGlyphTakesOneColumnAndIsNoControl) {
    for (int code = 0; code < 256; code++) {
        wchar_t wc = wchar_t(host::cp437_glyph(uint8_t(code)));
        EXPECT_EQ(wcwidth(wc), 1) << "code " << code << " U+" << std::hex << int(wc);
        EXPECT_FALSE(iswcntrl(wint_t(wc))) << "code " << code;
        // Combining marks live in these blocks; none may appear.
        EXPECT_FALSE((wc >= 0x0300 && wc <= 0x036F) || (wc >= 0x1AB0 && wc <= 0x1AFF) ||
                     (wc >= 0x20D0 && wc <= 0x20FF) || (wc >= 0xFE20 && wc <= 0xFE2F))
            << "code " << code;
    }
}

TEST_F(Cp437, GlyphsAreTheCodePage437Ones) {
    struct Case {
        uint8_t code;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x41, U'A'},      {0x7F, U'\u2302'},
        {0xB0, U'\u2591'}, {0xBA, U'\u2551'}, {0xBB, U'\u2557'}, {0xBC, U'\u255D'},
        {0xC4, U'\u2500'}, {0xC8, U'\u255A'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'},
        {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'}, {0x82, U'\u00E9'}, {0x1B, U'\u2190'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uint32_t(host::cp437_glyph(c.code)), uint32_t(c.glyph)) << "code " << int(c.code);
    }
}

// The round trip also proves the glyphs distinct: two codes sharing one could not both come back.
// Codes below 20h stay out, as 00h shows a space and a space maps back to 20h.
TEST_F(Cp437, GlyphsFrom20hUpAreDistinctAndMapBack) {
    for (int code = 0x20; code < 256; code++) {
        if (code == 0x7F) continue;  // the house glyph is not typed as DEL
        EXPECT_EQ(host::cp437_code(host::cp437_glyph(uint8_t(code))), code) << "code " << code;
    }
    EXPECT_EQ(host::cp437_code(U'\u20AC'), -1);  // the euro sign is not in the page
}

}  // namespace
