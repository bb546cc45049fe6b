/*
 * Holds locks on folders and deletes folder trees through POSIX descriptors. A claim lasts as long
 * as its open descriptor, since closing that descriptor gives up the lock. Deletion opens each
 * folder without following links, empties it through the descriptor, and only then removes it by
 * name. Without POSIX files, claims and removals fail, and every process counts as possibly
 * running.
 */
#include "core/durable_io.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <dirent.h>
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
    // Reset so that a second release cannot close a number the system has since given to another
    // file.
    descriptor_ = -1;
}

bool FolderClaim::try_claim(const std::string &path) {
    // An earlier claim is dropped first, even when the new one then fails.
    release();
#ifdef VANTOR_POSIX_FILES
    // With O_CLOEXEC a program started from here does not inherit the descriptor, which would keep
    // the lock alive after release.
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
    // kill() takes zero and negative ids as process groups, and an id that pid_t cannot hold would
    // name another process.
    if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // Signal 0 only probes. EPERM, for example, means that the process exists but belongs to
    // someone else.
    return errno != ESRCH;
#else
    (void)pid;
    return true;
#endif
}

#ifdef VANTOR_POSIX_FILES
namespace {

// The names in the open folder `listing`, read to its end first: what a
// listing shows of a folder whose entries are removed while it is read is
// left open.
bool names_in(DIR *listing, std::vector<std::string> &names) {
    while (true) {
        // readdir() returns null both at the end and on an error; only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (entry == nullptr) return errno == 0;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    }
}

// Empties the open folder `folder` (and closes it); true when all went.
bool empty_folder(int folder) noexcept {
    DIR *listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return false;
    }
    bool emptied = true;
    try {
        std::vector<std::string> names;
        emptied = names_in(listing, names);
        for (const std::string &name : names) {
            // A plain unlink comes first, so a link is removed itself and never entered. EISDIR or
            // EPERM is what a folder answers here.
            if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR && errno != EPERM) {
                emptied = false;
                continue;
            }
            // The recursive call closes `child` whether or not it succeeds, so it is not closed
            // here.
            const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !empty_folder(child) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                emptied = false;
            }
        }
    } catch (...) {
        // Out of memory for the names: what is left stays.
        emptied = false;
    }
    ::closedir(listing);
    return emptied;
}

} // namespace
#endif

bool remove_tree(const std::string &path) noexcept {
#ifdef VANTOR_POSIX_FILES
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT;
    if (!empty_folder(folder)) return false;
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
#else
    (void)path;
    return false;
#endif
}

bool remove_file(const std::string &path) noexcept {
#ifdef VANTOR_POSIX_FILES
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
#else
    (void)path;
    return false;
#endif
}

} // namespace vantor::core
