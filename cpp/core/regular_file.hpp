// Reading a whole file that must be a regular one. Plain POSIX; no Python
// here.
#pragma once

#include "core/interrupt.hpp"

#include <string>

namespace vantor::core {

// The failure code of a file that is there but is no regular file and no
// folder (a FIFO, a device, a socket): reading one could block or never end.
constexpr int kNotRegularFile = -1;

// Reads the file at `path` (a file-system name) whole into `out`. It is
// opened without blocking, so that a FIFO in its place cannot hang the
// reader, and read only when it is a regular file. Answers 0, the errno of
// the failure (EISDIR for a folder) or kNotRegularFile. `stop` is checked
// between chunks; the file is closed however the read ends.
int read_regular_file(const std::string &path, std::string &out, StopToken stop = StopToken());

} // namespace vantor::core
