// Removal of temporary folders: everything below goes, nothing a link
// points at, and a link or a file named in place of the folder stays.
#include "check.hpp"

#include "core/durable_io.hpp"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantor::core;

namespace {

bool exists(const std::string &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void make_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    if (fd >= 0) ::close(fd);
}

} // namespace

int main() {
    char pattern[] = "/tmp/vantor-durable-io.XXXXXX";
    const char *made = ::mkdtemp(pattern);
    CHECK(made != nullptr);
    if (made == nullptr) return vantor::test::report();
    const std::string base = made;

    const std::string outside = base + "/outside";
    CHECK(::mkdir(outside.c_str(), 0700) == 0);
    make_file(outside + "/kept.jpg");

    const std::string tree = base + "/tree";
    CHECK(::mkdir(tree.c_str(), 0700) == 0);
    std::string deep = tree;
    for (int level = 0; level < 40; ++level) {
        deep += "/d";
        CHECK(::mkdir(deep.c_str(), 0700) == 0);
        make_file(deep + "/p.jpg");
    }
    CHECK(::mkdir((tree + "/empty").c_str(), 0700) == 0);
    CHECK(::symlink(outside.c_str(), (tree + "/link").c_str()) == 0);
    CHECK(::mkdir((tree + "/locked").c_str(), 0700) == 0);
    make_file(tree + "/locked/x.jpg");
    CHECK(::chmod((tree + "/locked").c_str(), 0500) == 0);

    // A link or a file in place of the folder is left alone.
    const std::string link = base + "/link-to-outside";
    CHECK(::symlink(outside.c_str(), link.c_str()) == 0);
    CHECK(!remove_tree(link) && exists(link) && exists(outside + "/kept.jpg"));
    CHECK(!remove_tree(outside + "/kept.jpg") && exists(outside + "/kept.jpg"));
    CHECK(remove_tree(base + "/never-there"));

    const bool root = ::geteuid() == 0;
    const bool removed = remove_tree(tree);
    // As root the read-only folder empties too; otherwise it and its file stay, and so does the tree.
    CHECK(removed == root && exists(tree) == !root && exists(tree + "/locked/x.jpg") == !root);
    CHECK(!exists(tree + "/d") && !exists(tree + "/link") && !exists(tree + "/empty"));
    CHECK(exists(outside + "/kept.jpg"));
    if (!root) {
        CHECK(::chmod((tree + "/locked").c_str(), 0700) == 0);
        CHECK(remove_tree(tree) && !exists(tree));
    }

    CHECK(remove_file(link) && !exists(link) && exists(outside));
    CHECK(remove_file(link));
    CHECK(remove_tree(base) && !exists(base));
    return vantor::test::report();
}
