/*
 * Opens the path, turns away whatever is not a regular file, then grows the output chunk by chunk
 * until a read returns nothing.
 */
#include "core/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::core {
namespace {

constexpr std::size_t kChunk = 1 << 20;  // bytes between stop checks

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

int read_regular_file(const std::string &path, std::string &out, StopToken stop) {
    out.clear();
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return errno;
    struct stat info;
    // Asking the descriptor ties the check to the very file read below, even if the path is
    // replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    // The size is a hint only: the file may grow or shrink while it is read.
    if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size) + kChunk);
    std::size_t filled = 0;
    while (true) {
        stop.check();
        // A 10-byte file reads 10, then 0; the last resize trims the spare chunk.
        out.resize(filled + kChunk);
        const ssize_t got = ::read(file.get(), &out[filled], kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since the close on return may change errno.
            const int error = errno;
            out.clear();
            return error;
        }
        filled += static_cast<std::size_t>(got);
        if (got == 0) break;
    }
    out.resize(filled);
    return 0;
}

} // namespace vantor::core
