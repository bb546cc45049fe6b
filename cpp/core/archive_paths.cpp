/*
 * Checks and builds path texts as plain strings, without asking the file system, so symbolic links
 * play no part in the answers. Paths are cut at "/" and reduced to a list of parts, and both the
 * archive member check and the containment check decide on that list. The parts are views into the
 * text they came from, so that text must stay alive and unchanged while they are in use. The work
 * folder functions are a pair: one writes the name, the other reads the process id back out of it.
 */
#include "core/archive_paths.hpp"

#include <limits>
#include <vector>

namespace vantor::core {
namespace {

// Gives at least one part, so back() on the result is valid: "" yields one empty part, and "a//b"
// yields "a", "" and "b".
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// Normalised parts of a path; false when ".." climbs above the start
// (which `absolute` paths never do: ".." at "/" stays there).
bool normalise(std::string_view path, bool absolute, std::vector<std::string_view> &out) {
    out.clear();
    for (std::string_view part : split(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty()) {
                out.pop_back();
            } else if (!absolute) {
                return false;
            }
            continue;
        }
        out.push_back(part);
    }
    return true;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

// `out` receives the text with its slashes turned, not the normalised form: "a/../b" passes and
// stays "a/../b". It is overwritten even when the answer is false.
bool clean_relative_path(std::string_view path, std::string &out) {
    out.assign(path.begin(), path.end());
    for (char &c : out) {
        // Comes before the checks, so that "\x" is refused as absolute just like "/x".
        if (c == '\\') c = '/';
    }
    if (out.empty() || out.front() == '/' || out.find('\0') != std::string::npos) return false;
    if (out.size() >= 2 && is_letter(out[0]) && out[1] == ':') return false;
    std::vector<std::string_view> parts;
    if (!normalise(out, false, parts) || parts.empty()) return false;
    // The member must name a file: "a/b/", "a/." or "a/b/.." would put a
    // file where import expects a folder.
    std::string_view last = split(out).back();
    return !(last.empty() || last == "." || last == "..");
}

std::string sqlite_file_uri(std::string_view path, std::string_view query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // An empty authority keeps a path that starts with "//" a path.
    if (!path.empty() && path.front() == '/') uri += "//";
    // The byte must be unsigned, or the shift below could index `hex` with a negative number. A
    // space, 0x20, becomes "%20".
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

bool lexically_below(std::string_view root, std::string_view path) {
    const bool absolute = !root.empty() && root.front() == '/';
    if (absolute != (!path.empty() && path.front() == '/')) return false;
    std::vector<std::string_view> base, full;
    if (!normalise(root, absolute, base) || !normalise(path, absolute, full)) return false;
    if (full.size() <= base.size()) return false;
    // Whole parts are compared, not characters, so "/a/bc/d" is not below "/a/b".
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (base[i] != full[i]) return false;
    }
    return true;
}

namespace {
constexpr std::string_view kWorkFolderPrefix = ".vtimport-";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

std::string work_folder_name(long pid, std::string_view nonce) {
    std::string name(kWorkFolderPrefix);
    name += std::to_string(pid);
    name += '-';
    name.append(nonce.begin(), nonce.end());
    return name;
}

// From ".vtimport-412-a7" it reads three digits, the value 412 and the nonce "a7". `pid` is
// written only on success.
bool work_folder_owner(std::string_view name, long &pid) {
    if (name.substr(0, kWorkFolderPrefix.size()) != kWorkFolderPrefix) return false;
    std::string_view rest = name.substr(kWorkFolderPrefix.size());
    std::size_t digits = 0;
    long long value = 0;
    // Eighteen digits always fit 64 bits; more is not a process id.
    while (digits < rest.size() && is_digit(rest[digits])) {
        if (digits == 18) return false;
        value = value * 10 + (rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-') return false;
    std::string_view nonce = rest.substr(digits + 1);
    if (nonce.empty()) return false;
    for (char c : nonce) {
        if (!(is_digit(c) || is_letter(c))) return false;
    }
    // `long` has 32 bits on some platforms, where eighteen digits can exceed it.
    if (value > std::numeric_limits<long>::max()) return false;
    pid = static_cast<long>(value);
    return true;
}

} // namespace vantor::core
