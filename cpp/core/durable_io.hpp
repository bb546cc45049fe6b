// Claims on work folders of running imports, and flushing written files to
// the disk. Plain POSIX; no Python here.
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

// Writes everything cached for the file system holding `path` to the disk.
// False (errno set) when that fails.
bool sync_file_system(const std::string &path);

} // namespace vantor::core
