#include "core/durable_io.hpp"

#include <cerrno>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#define VANTOR_POSIX_FILES 1
#endif

namespace vantor::core {

FolderClaim::~FolderClaim() { release(); }

void FolderClaim::release() {
#ifdef VANTOR_POSIX_FILES
    if (descriptor_ >= 0) ::close(descriptor_);
#endif
    descriptor_ = -1;
}

bool FolderClaim::try_claim(const std::string &path) {
    release();
#ifdef VANTOR_POSIX_FILES
    int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return false;
    }
    descriptor_ = descriptor;
    return true;
#else
    (void)path;
    return false;
#endif
}

bool process_may_be_running(long pid) {
#ifdef VANTOR_POSIX_FILES
    if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
#else
    (void)pid;
    return true;
#endif
}

bool sync_file_system(const std::string &path) {
#if defined(__linux__)
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = ::syncfs(descriptor) == 0;
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return synced;
#elif defined(VANTOR_POSIX_FILES)
    (void)path;
    ::sync();
    return true;
#else
    (void)path;
    return true;
#endif
}

} // namespace vantor::core
