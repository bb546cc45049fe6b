// Claims on work folders of running imports, and the removal of temporary
// folders. Plain POSIX; no Python here.
#pragma once

#include <string>

namespace vantor::core {

// An exclusive advisory lock on a folder, held while the object lives. An
// import holds one on each of its temporary folders, so that a later import
// can tell the leftovers of a dead one from the work of a running one; the
// lock is bound to the folder itself and follows it through a rename.
class FolderClaim {
public:
    FolderClaim() = default;
    ~FolderClaim();
    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    // Claims `path` without waiting; false when another holder has it, or it
    // cannot be opened as a folder, or this platform has no such locks.
    bool try_claim(const std::string &path);
    void release();

private:
    int descriptor_ = -1;
};

// Whether a process of this id may still be running (true when unsure).
bool process_may_be_running(long pid);

// Removes the folder at `path` with everything in it, following no link
// on the way; a link or a file at `path` itself is left alone, as is what
// cannot be removed. Never throws, and runs no code of its caller's, so
// nothing stops it half way. True when the folder is gone.
bool remove_tree(const std::string &path) noexcept;

// Removes the file at `path`; true when it is gone (or was never there).
bool remove_file(const std::string &path) noexcept;

} // namespace vantor::core
