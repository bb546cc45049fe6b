// Archive path checks against plain references and a table of the names an
// archive can carry to climb out of its root: the import trusts these to keep
// every member below the project folder.
#include "check.hpp"

#include "core/archive_paths.hpp"

#include <random>
#include <string>
#include <vector>

using namespace vantor::core;
using namespace std::string_literals;

namespace {

// Splits at each slash and keeps empty parts: "a//b" gives "a", "", "b", and "a/" ends in "". Even
// an empty path gives one empty part, so `back()` on the result is valid.
std::vector<std::string> parts_of(const std::string &path) {
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (c == '/') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The member check spelt out: how deep each part leaves the walk, never above
// the root, ending on a file name at least one level down.
bool plain_clean(const std::string &path, std::string &out) {
    out = path;
    // Backslashes become slashes before the tests below, so "\\etc\\passwd" is caught as absolute
    // and "a\\..\\..\\f" as climbing.
    for (char &c : out) {
        if (c == '\\') c = '/';
    }
    if (out.empty() || out[0] == '/') return false;
    for (char c : out) {
        if (c == '\0') return false;
    }
    // A drive prefix is one letter and a colon at the very start: "C:f" is refused, while "1:x"
    // and "ab:c" are ordinary names.
    const bool letter = (out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z');
    if (out.size() >= 2 && letter && out[1] == ':') return false;
    long depth = 0;
    const std::vector<std::string> parts = parts_of(out);
    for (const std::string &part : parts) {
        if (part == "..") {
            // Tested at each step, not at the end: "../a/b" would finish at depth 1, but it has
            // already been at -1, outside the root.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    const std::string &last = parts.back();
    // Depth alone is not enough: "a/b/.." ends at depth 1 and "a/" does too, yet both name a
    // folder and not a file.
    return depth > 0 && !last.empty() && last != "." && last != "..";
}

// Lexical normal form as one text: "/" + parts joined by "/" for an absolute
// path, where ".." at the top stays there; empty optional for a relative path
// that climbs above its start.
bool plain_normal(const std::string &path, std::string &out) {
    // Decides what a surplus ".." does. "/../r/a" becomes "/r/a", because nothing lies above the
    // top, whereas "../r/a" returns false and leaves `out` as it was.
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    for (const std::string &part : parts_of(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty() && !absolute) return false;
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    // When nothing is kept, an absolute path gives "/" and a relative one such as "a/.." gives the
    // empty text; `plain_below` treats both as special roots.
    out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "" : "/") + kept[i];
    return true;
}

// Strictly below: a root is not below itself, so "/r/a/.." under "/r" is false. Both sides are
// normalised first, so the comparison sees no dots, doubled slashes or trailing slash.
bool plain_below(const std::string &root, const std::string &path) {
    const bool absolute = !root.empty() && root[0] == '/';
    // An absolute and a relative path cannot be compared by text alone, as that would need the
    // current folder.
    if (absolute != (!path.empty() && path[0] == '/')) return false;
    std::string base, full;
    if (!plain_normal(root, base) || !plain_normal(path, full)) return false;
    if (base.empty()) return !full.empty(); // relative root at its start
    // "/" already ends in the separator, so the test below would look for a second one and refuse
    // "/a".
    if (base == "/") return full.size() > 1;
    // The character after the root's text must be a slash: "/rx/a" starts with "/r" but has 'x'
    // there. The size test comes first and keeps that index in range.
    return full.size() > base.size() + 1 && full.compare(0, base.size(), base) == 0 && full[base.size()] == '/';
}

// Inverse of the URI: the path back from its percent-encoding, false when a
// byte that must be encoded stands plain or an escape is malformed.
bool plain_uri_path(const std::string &uri, const std::string &query, std::string &path) {
    if (uri.compare(0, 5, "file:") != 0) return false;
    // A '?' belonging to the path must arrive as %3F, so the first plain one starts the query.
    const std::size_t mark = uri.find('?');
    if (mark == std::string::npos || uri.substr(mark + 1) != query) return false;
    std::string encoded = uri.substr(5, mark - 5);
    if (encoded.compare(0, 3, "///") == 0) encoded.erase(0, 2);
    // Only upper-case digits count, so an escape such as "%c3" is taken as malformed.
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    path.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            // Both digits must exist: in "%41" the index 0 + 2 is below the size 3, while "%4" is
            // refused.
            if (i + 2 >= encoded.size()) return false;
            const int high = hex(encoded[i + 1]), low = hex(encoded[i + 2]);
            if (high < 0 || low < 0) return false;
            path += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (!plain) return false;
        path += c;
    }
    return true;
}

// Random paths built from the pieces that matter: climbing and current-folder
// parts, both separators, drive prefixes, NUL, empty parts and plain names.
std::string random_path(std::mt19937 &random) {
    // The `s` suffix keeps the NUL as a one-byte text; as a plain literal it would end up empty.
    // The empty piece is what yields doubled and trailing separators.
    static const std::string pieces[] = {"a", "b", "photo.jpg", "..", ".", "", "...", "C:", "c:", "x:y",
                                         "\0"s, "\xC3\xA9", std::string(255, 'n'), "..a", " "};
    std::uniform_int_distribution<std::size_t> count(0, 7), piece(0, std::size(pieces) - 1), separator(0, 3);
    std::string path;
    const std::size_t parts = count(random);
    for (std::size_t i = 0; i < parts; ++i) {
        // The first piece gets a leading separator one time in four. Separators are backslashes
        // one time in four, slashes otherwise.
        if (i > 0 || separator(random) == 0) path += separator(random) == 0 ? '\\' : '/';
        path += pieces[piece(random)];
    }
    return path;
}

void check_member_names() {
    // `cleaned` is compared only where `ok` is true; a refused path may leave anything in the
    // output.
    struct Case {
        std::string path;
        bool ok;
        std::string cleaned;
    };
    const std::string long_name(4096, 'x');
    // A thousand folders down and a thousand back up reach depth 0 exactly, so adding "f" passes
    // at depth 1, while one more "../" reaches -1 and must be refused.
    std::string deep, deep_back;
    for (int i = 0; i < 1000; ++i) {
        deep += "d/";
        deep_back += "../";
    }
    const Case cases[] = {
        {"a", true, "a"},
        {"media/2024/IMG_0001.JPG", true, "media/2024/IMG_0001.JPG"},
        {"media\\2024\\IMG.JPG", true, "media/2024/IMG.JPG"},
        {"a//b", true, "a//b"},
        {"./a", true, "./a"},
        {"a/../b", true, "a/../b"},
        {"a/b/../../c", true, "a/b/../../c"},
        {"...", true, "..."},
        {"..a/b..", true, "..a/b.."},
        {"1:x", true, "1:x"},
        {"ab:c", true, "ab:c"},
        {long_name, true, long_name},
        {deep + deep_back + "f", true, deep + deep_back + "f"},
        {"", false, ""},
        {"/etc/passwd", false, ""},
        {"\\etc\\passwd", false, ""},
        {"//server/share/f", false, ""},
        {"C:/Windows/f", false, ""},
        {"c:\\Windows\\f", false, ""},
        {"C:f", false, ""},
        {"C:", false, ""},
        {"..", false, ""},
        {"../f", false, ""},
        {"..\\f", false, ""},
        {"a/../../f", false, ""},
        {"a\\..\\..\\f", false, ""},
        {deep + deep_back + "../f", false, ""},
        {".", false, ""},
        {"./", false, ""},
        {"a/", false, ""},
        {"a\\", false, ""},
        {"a/.", false, ""},
        {"a/..", false, ""},
        {"a/b/..", false, ""},
        {"a/b/../..", false, ""},
        {"a\0b"s, false, ""},
        {"a/\0"s, false, ""},
        {"\0"s, false, ""},
    };
    for (const Case &c : cases) {
        // A leftover value shows whether the function replaces its output or appends to it.
        std::string out = "stale";
        const bool ok = clean_relative_path(c.path, out);
        CHECK(ok == c.ok);
        // CHECK prints only the expression, not the case. The size is printed too because %s stops
        // at a NUL inside the path.
        if (ok != c.ok) std::fprintf(stderr, "  path \"%s\" (%zu bytes)\n", c.path.c_str(), c.path.size());
        if (c.ok) CHECK(out == c.cleaned);
    }

    // A fixed seed repeats the same paths with the same standard library, so a failure can be
    // reproduced.
    std::mt19937 random(20261231);
    for (int round = 0; round < 20000; ++round) {
        const std::string path = random_path(random);
        std::string out, expected;
        const bool ok = clean_relative_path(path, out);
        CHECK(ok == plain_clean(path, expected));
        // The text must match exactly: separators are converted, but dots and doubled slashes
        // stay, as in "a//b".
        if (ok) CHECK(out == expected);
        // What passes is a member name that stays below any root it is put in.
        if (ok) CHECK(lexically_below("/root", "/root/" + out));
    }
}

void check_containment() {
    struct Case {
        std::string root, path;
        bool below;
    };
    // Backslashes are ordinary characters in this check: "/r\\..\\..\\etc" is one odd name beside
    // "/r". That is why member names need their separators converted before they are joined to a
    // root. A root that itself climbs, such as "..", has nothing below it.
    const Case cases[] = {
        {"/r", "/r/a", true},
        {"/r", "/r/a/b", true},
        {"/r/", "/r//a", true},
        {"/r/.", "/r/./a", true},
        {"/r", "/r/../r/a", true},
        {"/r", "/../r/a", true},
        {"/", "/a", true},
        {"r", "r/a", true},
        {"r", "./r/a", true},
        {"/r", "/r", false},
        {"/r", "/r/", false},
        {"/r", "/r/.", false},
        {"/r", "/r/a/..", false},
        {"/r", "/r/../etc", false},
        {"/r", "/r/a/../../etc", false},
        {"/r", "/rx/a", false},
        {"/r/a", "/r/ab", false},
        {"/r", "/r\\..\\..\\etc", false},
        {"/", "/", false},
        {"/", "/..", false},
        {"/r", "r/a", false},
        {"r", "/r/a", false},
        {"r", "../r/a", false},
        {"..", "../a", false},
        {"/r", "", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        CHECK(lexically_below(c.root, c.path) == c.below);
        if (lexically_below(c.root, c.path) != c.below)
            std::fprintf(stderr, "  root \"%s\" path \"%s\"\n", c.root.c_str(), c.path.c_str());
    }

    std::mt19937 random(7);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 20000; ++round) {
        std::string root = random_path(random), path = random_path(random);
        // Makes both sides absolute together; left to chance, many pairs would differ in kind and
        // be settled by the first test alone.
        if (coin(random)) {
            root = "/" + root;
            path = "/" + path;
        }
        // Half the time the path starts with the root's text, where the
        // prefix-but-not-below mistakes live.
        if (coin(random)) path = root + path;
        // Compares refusals as well as acceptances. Root "a" followed by path "b/c" gives "ab/c",
        // which shares the root's text and still is not below it.
        CHECK(lexically_below(root, path) == plain_below(root, path));
    }
}

void check_uris() {
    struct Case {
        std::string path, query, uri;
    };
    // Points the table fixes: an empty query still leaves the '?', a relative path gets no slashes
    // after "file:", and bytes are escaped one by one, so a two-byte letter becomes "%C3%A9". The
    // percent sign is escaped too, or "%d&" in a name would read as an escape.
    const Case cases[] = {
        {"/tmp/project.db", "mode=ro", "file:///tmp/project.db?mode=ro"},
        {"/tmp/a b.db", "mode=ro", "file:///tmp/a%20b.db?mode=ro"},
        {"rel/x.db", "", "file:rel/x.db?"},
        {"//host/x.db", "mode=ro", "file:////host/x.db?mode=ro"},
        {"/a?b#c%d&e=f", "mode=ro", "file:///a%3Fb%23c%25d%26e%3Df?mode=ro"},
        {"/caf\xC3\xA9.db", "immutable=1", "file:///caf%C3%A9.db?immutable=1"},
        {"/a\0b"s, "mode=ro", "file:///a%00b?mode=ro"},
        {"/A-Z_a.z~0/9", "q", "file:///A-Z_a.z~0/9?q"},
        {"", "mode=ro", "file:?mode=ro"},
    };
    for (const Case &c : cases) CHECK(sqlite_file_uri(c.path, c.query) == c.uri);

    std::mt19937 random(11);
    std::uniform_int_distribution<int> length(0, 40), byte(0, 255), coin(0, 1);
    for (int round = 0; round < 5000; ++round) {
        std::string path(static_cast<std::size_t>(length(random)), '\0');
        // Draws from the full byte range, so NUL, '?', '%' and invalid UTF-8 occur. File names on
        // Unix are bytes and need not be valid text.
        for (char &c : path) c = static_cast<char>(byte(random));
        if (coin(random)) path = "/" + path;
        std::string decoded;
        // This checks the form of the URI and the next line its content; either could fail alone.
        CHECK(plain_uri_path(sqlite_file_uri(path, "mode=ro"), "mode=ro", decoded));
        CHECK(decoded == path);
    }
}

void check_work_folders() {
    struct Case {
        std::string name;
        bool owned;
        long pid;
    };
    // An owned name is ".vtimport-", decimal digits, "-", then at least one ASCII letter or digit
    // and nothing else. Eighteen nines fit a 64-bit long, nineteen do not and must be refused
    // instead of wrapping to some other process number. Leading zeros are accepted, so "007" reads
    // as 7.
    const Case cases[] = {
        {".vtimport-123-abc", true, 123},
        {".vtimport-0-a", true, 0},
        {".vtimport-007-Z9", true, 7},
        {".vtimport-999999999999999999-n", true, 999999999999999999L},
        {".vtimport-9999999999999999999-n", false, 0},
        {".vtimport-123-", false, 0},
        {".vtimport-123", false, 0},
        {".vtimport--abc", false, 0},
        {".vtimport-12a-b", false, 0},
        {".vtimport-123-ab-c", false, 0},
        {".vtimport-123-ab.c", false, 0},
        {".vtimport-123-a/b", false, 0},
        {".vtimport-123-\xC3\xA9", false, 0},
        {".vtimport-123-a\0"s, false, 0},
        {".vtimport-+123-a", false, 0},
        {".vtimport- 123-a", false, 0},
        {"vtimport-123-abc", false, 0},
        {".VTIMPORT-123-abc", false, 0},
        {".vtimport-", false, 0},
        {".vtimport", false, 0},
        {"", false, 0},
        {"media", false, 0},
        {"project.db", false, 0},
    };
    for (const Case &c : cases) {
        // No case expects -1, so an accepted name whose number was never stored fails the check.
        long pid = -1;
        CHECK(work_folder_owner(c.name, pid) == c.owned);
        if (c.owned) CHECK(pid == c.pid);
    }

    std::mt19937_64 random(5);
    // Letters and digits only: a '-' in the nonce would make a name the reader refuses, as
    // ".vtimport-123-ab-c" shows. The length starts at 1 for the same reason.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1), length(1, 32);
    std::uniform_int_distribution<long> pid_of(0, 4194304);
    for (int round = 0; round < 5000; ++round) {
        std::string nonce(length(random), ' ');
        for (char &c : nonce) c = alphabet[letter(random)];
        // The first two rounds pin the smallest number and the longest accepted one, which random
        // draws would hardly reach.
        const long pid = round == 0 ? 0 : round == 1 ? 999999999999999999L : pid_of(random);
        const std::string name = work_folder_name(pid, nonce);
        CHECK(name[0] == '.');
        long owner = -1;
        // Writer and reader must agree: a name the reader did not recognise could not be traced to
        // its process.
        CHECK(work_folder_owner(name, owner));
        CHECK(owner == pid);
    }
}

} // namespace

// A failed CHECK only counts, so the later groups still run. `report()` answers 0 or 1, not the
// count, which as an exit status could wrap to 0 at 256.
int main() {
    check_member_names();
    check_containment();
    check_uris();
    check_work_folders();
    return vantor::test::report();
}
