/*
 * Folds names into search keys by looking up each code point in a two-level table and joining the
 * images it finds. ASCII text takes a shorter path that needs no table, while other text is
 * decoded to code points, mapped, stripped and encoded again. The table is filled through its
 * setters first and only read afterwards by the const methods. The free functions below supply the
 * UTF-8 decoding, encoding, checking and counting, along with newline clean-up.
 */
#include "core/fold.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::core {

// With 256 entries to a page, 0x110000 code points need 4352 page numbers. They start at zero and
// so share the single identity page.
FoldTable::FoldTable()
    : page_of_(((kMaxCodePoint + 1) >> kPageBits), 0), entries_(std::size_t{1} << kPageBits, kIdentity) {}

std::uint32_t *FoldTable::entry(char32_t cp) {
    std::uint32_t &page = page_of_[cp >> kPageBits];
    // The shared page must stay all identity, so the first write to a range gives it a page of its
    // own. The number is taken before the resize: with only page 0 present, 256 >> 8 gives 1.
    if (page == 0) {
        page = static_cast<std::uint32_t>(entries_.size() >> kPageBits);
        entries_.resize(entries_.size() + (std::size_t{1} << kPageBits), kIdentity);
    }
    // The pointer holds only until the next new page, as growing `entries_` may move it.
    return &entries_[(static_cast<std::size_t>(page) << kPageBits) | (cp & ((1u << kPageBits) - 1))];
}

// The length has five bits in the entry, so an image must stay below 32 units. Two units at pool
// offset 10 are stored as 10 << 5 | 2, which is 322. A length of zero makes the character vanish
// from folded text.
void FoldTable::set_image(char32_t cp, const char32_t *image, std::size_t length) {
    if (length == 1 && image[0] == cp) return;
    *entry(cp) = static_cast<std::uint32_t>(pool_.size() << 5 | length);
    pool_.append(image, length);
}

void FoldTable::set_space(char32_t cp) {
    // Inserted in order, because is_space() searches by halves.
    spaces_.insert(std::upper_bound(spaces_.begin(), spaces_.end(), cp), cp);
}

bool FoldTable::is_space(char32_t cp) const {
    // ASCII is answered by the fixed rule, so set_space() has no effect below 128.
    if (cp < 128) return is_ascii_space(static_cast<unsigned char>(cp));
    return std::binary_search(spaces_.begin(), spaces_.end(), cp);
}

void FoldTable::append_image(char32_t cp, std::u32string &out) const {
    // Larger values would index past the end of `page_of_`.
    if (cp > kMaxCodePoint) return;
    std::size_t page = page_of_[cp >> kPageBits];
    std::uint32_t e = entries_[(page << kPageBits) | (cp & ((1u << kPageBits) - 1))];
    if (e == kIdentity) {
        out.push_back(cp);
    } else {
        out.append(pool_, e >> 5, e & 31u);
    }
}

void FoldTable::strip(std::u32string &text) const {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && is_space(text[begin])) ++begin;
    // The tail goes first, while `begin` and `end` both still refer to the uncut text. All-space
    // text ends with both at zero and is emptied here.
    text.erase(end);
    text.erase(0, begin);
}

void FoldTable::fold_utf8(const char *text, std::size_t length, std::string &out, FoldScratch &scratch) const {
    // `out` is cleared before `text` is read, so `text` must not point into it.
    out.clear();
    if (is_ascii(text, length)) {
        fold_ascii(text, length, out);
        return;
    }
    decode_utf8(text, length, scratch.units);
    scratch.image.clear();
    append_images(scratch.units.data(), scratch.units.size(), scratch.image);
    strip(scratch.image);
    append_utf8(scratch.image.data(), scratch.image.size(), out);
}

// Counts 0x1C to 0x1F as space too, which the C library's isspace() does not in the "C" locale.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

void fold_ascii(const char *text, std::size_t length, std::string &out) {
    std::size_t end = length;
    while (end > 0 && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t begin = 0;
    while (begin < end && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
    out.assign(text + begin, end - begin);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

void decode_utf8(const char *text, std::size_t length, std::u32string &out) {
    out.clear();
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t continuation_bytes;
        if (c < 0x80) {
            cp = c, continuation_bytes = 0;
        } else if (c < 0xE0) {
            cp = c & 0x1Fu, continuation_bytes = 1;
        } else if (c < 0xF0) {
            cp = c & 0x0Fu, continuation_bytes = 2;
        } else {
            cp = c & 0x07u, continuation_bytes = 3;
        }
        ++i;
        // Each following byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9. The test on
        // `i` stops a cut-off sequence at the end of the text.
        for (std::size_t k = 0; k < continuation_bytes && i < length; ++k, ++i) cp = (cp << 6) | (s[i] & 0x3Fu);
        out.push_back(cp);
    }
}

void append_utf8(const char32_t *text, std::size_t length, std::string &out) {
    for (std::size_t i = 0; i < length; ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC, for instance, is split into 2, 2 and 0x2C and written as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

std::size_t utf8_length(const char *text, std::size_t length) {
    std::size_t count = 0;
    // Counts the bytes that are not of the form 10xxxxxx, as each code point has exactly one such
    // byte.
    for (std::size_t i = 0; i < length; ++i) count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return count;
}

bool is_ascii(const char *text, std::size_t length) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, since `text + i` need not be aligned.
        // The mask tests the top bit of all eight bytes, so byte order does not matter.
        std::memcpy(&word, text + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

bool valid_utf8(const char *text, std::size_t length) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < length) {
        if (i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuation_bytes;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            continuation_bytes = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            continuation_bytes = 2;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            continuation_bytes = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // Must precede the reads of the following bytes. For E2 82 at the end of a text, 0 + 2 >=
        // 2 refuses it.
        if (i + continuation_bytes >= length) return false;  // truncated sequence
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= continuation_bytes; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += continuation_bytes + 1;
    }
    return true;
}

void normalise_newlines(std::string &text) {
    std::size_t first = text.find('\r');
    if (first == std::string::npos) return;
    // `out` never passes `i`, so no unread character is overwritten. "a\r\nb\rc" shrinks from six
    // characters to the five of "a\nb\nc".
    std::size_t out = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
}

} // namespace vantor::core
