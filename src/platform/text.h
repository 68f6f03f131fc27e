// Length-prefixed strings with a declared maximum, as the program's
// conventions ask: copying into a shorter one cuts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

template <int Max>
struct Str {
    static_assert(Max > 0 && Max <= 255);
    uint8_t length = 0;
    char chars[Max] = {};

    std::string_view view() const { return {chars, length}; }
    char operator[](int i) const { return chars[i]; }  // 0-based
};

template <int Max>
void str_clear(Str<Max>& s) { s.length = 0; }

template <int Max>
void str_append(Str<Max>& s, char c) {
    if (s.length < Max) s.chars[s.length++] = c;
}

template <int Max>
void str_append(Str<Max>& s, std::string_view text) {
    for (char c : text) str_append(s, c);
}

template <int Max>
void str_assign(Str<Max>& s, std::string_view text) {
    s.length = 0;
    str_append(s, text);
}

template <int Max>
bool str_empty(const Str<Max>& s) { return s.length == 0; }

// A NUL-terminated copy for the DOS calls; dest holds at least Max + 1.
template <int Max>
void str_to_c(const Str<Max>& s, char* dest) {
    std::memcpy(dest, s.chars, s.length);
    dest[s.length] = '\0';
}
