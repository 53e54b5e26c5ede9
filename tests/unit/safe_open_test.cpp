// The walk both programs take (common/safe_open.cpp): how far it walks,
// which links it follows, and the error each program gives a link it
// refuses.
#include "safe_open.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A scratch tree: top (mode given) holds sub/ and a link to sub.
struct scratch_tree {
    std::string top;
    explicit scratch_tree(mode_t mode)
    {
        char name[] = "/tmp/safe_open_test.XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        top = name;
        EXPECT_EQ(chmod(top.c_str(), mode), 0);
        EXPECT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
        EXPECT_EQ(symlink("sub", (top + "/link").c_str()), 0);
    }
    ~scratch_tree()
    {
        unlink((top + "/link").c_str());
        rmdir((top + "/sub").c_str());
        rmdir(top.c_str());
    }
};

ino_t
inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct walk_case {
    const char *name;
    mode_t top_mode;
    const char *below;  // the path below top, walked whole
    int refused_link;   // the caller's error for a refused link
    int error;          // 0: reached `reaches` below top
    const char *reaches;
    bool exposed;
};

constexpr walk_case walk_cases[] = {
    {"a directory", 0700, "/sub", EACCES, 0, "/sub", false},
    {"a link where none can plant", 0700, "/link", EACCES, 0, "/sub", false},
    {"a link where others may write, the daemon's error", 01777, "/link", EACCES, EACCES, nullptr, false},
    {"a link where others may write, the collector's error", 01777, "/link", ELOOP, ELOOP, nullptr, false},
    // Our own directory in a sticky one of ours cannot be swapped.
    {"our directory in our sticky one", 01777, "/sub", ELOOP, 0, "/sub", false},
    {"our directory in one others may write", 0777, "/sub", ELOOP, 0, "/sub", true},
    {"nothing there", 0700, "/none", EACCES, ENOENT, nullptr, false},
};

TEST(safe_open, walk_to_directory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "/tmp's owner must be the walker for the walk to pass it";
    for (const walk_case &c : walk_cases) {
        SCOPED_TRACE(c.name);
        scratch_tree tree(c.top_mode);
        // Only the first `length` characters count: what follows is not walked.
        std::string path = tree.top + c.below + "/not-walked";
        bool exposed = !c.exposed;
        struct stat reached;
        errno = 0;
        int fd = walk_to_directory(path.c_str(), path.size() - std::strlen("/not-walked"), c.refused_link,
                                   &exposed, &reached);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_NE(fd, -1) << std::strerror(errno);
        EXPECT_EQ(reached.st_ino, inode_of(tree.top + c.reaches));
        EXPECT_EQ(exposed, c.exposed);
        close(fd);
    }
}

// The daemon's form: the directory of the last name, and that name.
TEST(safe_open, open_parent_directory_names_the_leaf)
{
    scratch_tree tree(0700);
    for (const char *tail : {"/sub/file", "/sub//file", "/sub/"}) {
        SCOPED_TRACE(tail);
        std::string path = tree.top + tail;
        const char *leaf = nullptr;
        bool exposed = true;
        int fd = open_parent_directory(path.c_str(), &leaf, &exposed);
        ASSERT_NE(fd, -1) << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_ino, inode_of(tree.top + "/sub"));
        EXPECT_STREQ(leaf, std::strrchr(tail, '/') + 1);
        close(fd);
    }
}

}  // namespace
