// Folding and UTF-8 helpers against plain references, on random text of
// lengths around the eight-byte words the fast loops read.
#include "check.hpp"

#include "core/fold.hpp"

#include <random>
#include <string>
#include <vector>

using namespace vantor::core;

namespace {

const std::size_t kLengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65};

// Code points of every UTF-8 length, surrogates left out.
char32_t random_code_point(std::mt19937 &random) {
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<std::uint32_t> ascii(0, 0x7F), two(0x80, 0x7FF), three(0x800, 0xFFFF),
        four(0x10000, 0x10FFFF);
    switch (kind(random)) {
    case 0: return ascii(random);
    case 1: return two(random);
    case 2: {
        char32_t cp;
        do cp = three(random); while (cp >= 0xD800 && cp <= 0xDFFF);
        return cp;
    }
    default: return four(random);
    }
}

// UTF-8 by the definition: the bytes of each code point in turn.
std::string plain_utf8(const std::u32string &text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Whether `bytes` are well-formed UTF-8: decodable into scalar values, each
// in its shortest form.
bool plain_valid(const std::string &bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) return false;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if (next >> 6 != 2) return false;
            cp = cp << 6 | (next & 0x3F);
        }
        const char32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

} // namespace

int main() {
    std::mt19937 random(4102);
    std::uniform_int_distribution<int> byte(0, 255), small(0, 9);
    for (int round = 0; round < 40; ++round) {
        for (std::size_t length : kLengths) {
            std::u32string text;
            for (std::size_t i = 0; i < length; ++i) text.push_back(random_code_point(random));
            const std::string utf8 = plain_utf8(text);
            std::string encoded;
            append_utf8(text.data(), text.size(), encoded);
            CHECK(encoded == utf8);
            std::u32string decoded;
            decode_utf8(utf8.data(), utf8.size(), decoded);
            CHECK(decoded == text);
            CHECK(utf8_length(utf8.data(), utf8.size()) == length);
            CHECK(valid_utf8(utf8.data(), utf8.size()));

            // Mostly ASCII with the odd stray byte: each fast path against its reference.
            std::string bytes(length, 'a');
            for (char &c : bytes) c = static_cast<char>(small(random) == 0 ? byte(random) : 'A' + small(random));
            CHECK(valid_utf8(bytes.data(), bytes.size()) == plain_valid(bytes));
            bool ascii = true;
            for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
            CHECK(is_ascii(bytes.data(), bytes.size()) == ascii);

            // Newlines: CR LF and lone CR become LF.
            std::string lines(length, 'x');
            for (char &c : lines) c = "ab\r\n"[small(random) % 4];
            std::string expected;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i] == '\r') {
                    expected += '\n';
                    if (i + 1 < lines.size() && lines[i + 1] == '\n') ++i;
                } else {
                    expected += lines[i];
                }
            }
            normalise_newlines(lines);
            CHECK(lines == expected);
        }
    }
    // Truncated and overlong forms, surrogates, and past U+10FFFF.
    for (const char *bad : {"\xc3", "\xe2\x82", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        const std::string text = std::string("abcdefgh") + bad;
        CHECK(!valid_utf8(text.data(), text.size()));
        CHECK(!plain_valid(text));
    }

    // ASCII folding: blanks stripped at both ends, upper case lowered.
    std::string folded;
    fold_ascii(" \t Abc Z\x1f", 9, folded);
    CHECK(folded == "abc z");
    // A table fold: images joined, then stripped.
    FoldTable table;
    const char32_t a_image[] = {U'a'}, sharp_s[] = {U's', U's'};
    table.set_image(U'\u00c4', a_image, 1);
    table.set_image(U'\u00df', sharp_s, 2);
    table.set_space(U'\u3000');
    CHECK(table.fold(U"\u3000\u00c4\u00df x\u3000", 6) == U"ass x");
    FoldScratch scratch;
    table.fold_utf8("\xc3\x84" "b", 3, folded, scratch);
    CHECK(folded == "ab");
    return vantor::test::report();
}
