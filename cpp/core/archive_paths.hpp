// Path texts of project archives: member names, stored relative paths and
// SQLite file URIs. Pure byte-string work on UTF-8 or file-system encoded
// text; no Python here.
#pragma once

#include <string>
#include <string_view>

namespace vantor::core {

// A stored relative path made fit to be an archive member below its root:
// "\" becomes "/"; refused (false) when empty, absolute, carrying a drive
// ("C:"), holding NUL, climbing above its root with "..", or not ending in
// a file name.
bool clean_relative_path(std::string_view path, std::string &out);

// "file:" URI of a path for SQLite, every byte outside the unreserved set
// and "/" percent-encoded, followed by "?" and `query`.
std::string sqlite_file_uri(std::string_view path, std::string_view query);

// Whether `path`, lexically normalised ("." and empty parts dropped, ".."
// taking one part back), lies strictly below the normalised `root`.
bool lexically_below(std::string_view root, std::string_view path);

// Name of a work folder that an import builds beside its final place:
// ".vtimport-" + the importing process id + "-" + `nonce` (letters and
// digits). Hidden, and never a name that import gives a folder of its own.
std::string work_folder_name(long pid, std::string_view nonce);

// Whether `name` is such a work folder name; its process id in `pid`.
bool work_folder_owner(std::string_view name, long &pid);

} // namespace vantor::core
