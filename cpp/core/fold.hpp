// Name folding by a per-code-point table.
//
// The folded key of a text that is not all ASCII is: compatibility
// decomposition, characters of non-zero combining class dropped, full case
// folding, whitespace stripped at both ends. Decomposition only ever reorders
// marks of non-zero class between two starters, and case folding maps each
// character on its own, so once those marks are dropped the whole is the
// concatenation of what each code point alone becomes. The table holds that
// image for every code point; whoever builds it takes it from the
// interpreter's character database, so the fold agrees with it exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::core {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Buffers a caller reuses across folds.
struct FoldScratch {
    std::u32string units, image;
};

class FoldTable {
public:
    FoldTable();

    // The image of `cp` (default: itself) and whether it is whitespace.
    void set_image(char32_t cp, const char32_t *image, std::size_t length);
    void set_space(char32_t cp);

    bool is_space(char32_t cp) const;

    // Appends the unstripped image of the code units to `out`.
    template <typename Unit>
    void append_images(const Unit *text, std::size_t length, std::u32string &out) const {
        for (std::size_t i = 0; i < length; ++i) append_image(static_cast<char32_t>(text[i]), out);
    }

    // The folded key of a text that is not all ASCII.
    template <typename Unit>
    std::u32string fold(const Unit *text, std::size_t length) const {
        std::u32string out;
        out.reserve(length);
        append_images(text, length, out);
        strip(out);
        return out;
    }

    // Folds UTF-8 into UTF-8: the ASCII branch when every byte is ASCII.
    void fold_utf8(const char *text, std::size_t length, std::string &out, FoldScratch &scratch) const;

    void strip(std::u32string &text) const;

private:
    static constexpr unsigned kPageBits = 8;
    static constexpr std::uint32_t kIdentity = 0xFFFFFFFFu;

    void append_image(char32_t cp, std::u32string &out) const;
    std::uint32_t *entry(char32_t cp);

    // Two-level table: pages of 256 entries, untouched pages share page 0
    // (all identity). An entry is kIdentity or (offset << 5 | length).
    std::vector<std::uint32_t> page_of_;
    std::vector<std::uint32_t> entries_;
    std::u32string pool_;
    std::vector<char32_t> spaces_;  // sorted
};

// Case folding and whitespace strip of an all-ASCII text.
void fold_ascii(const char *text, std::size_t length, std::string &out);
bool is_ascii_space(unsigned char c);

// UTF-8 helpers (input assumed valid, as decoded text re-encoded).
void decode_utf8(const char *text, std::size_t length, std::u32string &out);
void append_utf8(const char32_t *text, std::size_t length, std::string &out);
std::size_t utf8_length(const char *text, std::size_t length);  // in code points
bool is_ascii(const char *text, std::size_t length);

// Whether `text` is UTF-8 that the interpreter's strict decoder accepts.
bool valid_utf8(const char *text, std::size_t length);

// Universal newlines: CR LF and lone CR become LF, in place.
void normalise_newlines(std::string &text);

} // namespace vantor::core
