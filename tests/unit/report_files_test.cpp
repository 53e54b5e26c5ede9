// The report files' tests: what stands at a report file's path, a link on
// the way, and the mode of a file made now.
#include "report_files.h"
#include "test_support.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void
write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

std::string
read_file(const std::string &path)
{
    std::string text(4096, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd == -1 ? 0 : read(fd, text.data(), text.size());
    if (fd != -1)
        close(fd);
    text.resize(n > 0 ? n : 0);
    return text;
}
// What stands at a report file's path decides whether it is written to;
// refused opens leave it as it was, O_TRUNC included. In a directory that
// others may write only a regular file the daemon made is used (its own,
// in its mode, one name); in one of root's alone only root can have put it
// there, and it is used.
struct planted_case {
    const char *name;
    void (*plant)(const std::string &path, const std::string &other);
    int shared_error, private_error;  // 0: opened
    bool as_root;
};

void
give_away(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
}

const planted_case planted_cases[] = {
    {"nothing", [](const std::string &, const std::string &) {}, 0, 0, false},
    {"own file", [](const std::string &path, const std::string &) { write_file(path, "old\n"); }, 0, 0,
     false},
    {"symbolic link",
     [](const std::string &path, const std::string &other) {
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
     },
     ELOOP, ELOOP, false},
    {"hard link",
     [](const std::string &path, const std::string &other) {
         ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
     },
     EMLINK, 0, false},
    // Where others may write, a FIFO or another of root's files may have
    // been renamed to the name.
    {"own fifo with a reader",
     [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, EACCES,
     0, false},
    {"own file in another mode",
     [](const std::string &path, const std::string &) {
         write_file(path, "a pid file\n");
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
     },
     EACCES, 0, false},
    {"fifo of another user with a reader",
     [](const std::string &path, const std::string &) {
         ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
         give_away(path);
     },
     EACCES, 0, true},
    {"file of another user",
     [](const std::string &path, const std::string &) {
         write_file(path, "theirs\n");
         give_away(path);
     },
     EACCES, 0, true},
};

TEST(open_report_file, writes_only_to_a_file_of_its_own)
{
    for (mode_t directory_mode : {01777, 0700}) {
        bool shared = directory_mode != 0700;
        char directory[] = "/tmp/open_report_file.XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        ASSERT_EQ(chmod(directory, directory_mode), 0);
        const std::string path = std::string(directory) + "/report",
                          other = std::string(directory) + "/other";
        for (const planted_case &c : planted_cases) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " in a shared directory" : " in a private one"));
            if (c.as_root && geteuid() != 0)
                continue;
            write_file(other, "another file\n");
            c.plant(path, other);
            // A reader on a FIFO, so that only the checks can refuse it.
            int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            errno = 0;
            int fd = open_report_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_EQ(fd == -1 ? errno : 0, shared ? c.shared_error : c.private_error);
            if (fd != -1) {
                struct stat st;
                ASSERT_EQ(fstat(fd, &st), 0);
                EXPECT_EQ(st.st_size, 0);
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
                close(fd);
            }
            if (fd == -1 || std::string(c.name) != "hard link") {
                EXPECT_EQ(read_file(other), "another file\n");
            }
            if (reader != -1)
                close(reader);
            unlink(path.c_str());
            unlink(other.c_str());
        }
        rmdir(directory);
    }
}

// A link on the way to the file is followed only where nobody else can have
// planted it: in a directory of root's alone, with none that others own or
// may write above it (whose owner could swap what lies below).
struct directory_link_case {
    const char *name;
    mode_t directory_mode;
    uid_t directory_owner;  // of the link's directory
    uid_t above_owner;      // of the directory above that
    bool link_of_another_user;
    int error;
};

TEST(open_report_file, follows_a_directory_link_only_where_none_can_be_planted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user need root";
    const directory_link_case cases[] = {
        {"root's link in a shared directory", 01777, 0, 0, false, EACCES},
        {"another user's link in a shared directory", 01777, 0, 0, true, EACCES},
        {"another user's link in a directory of root's", 0755, 0, 0, true, 0},
        {"the owner's link in a user's own directory", 0755, 65534, 0, true, EACCES},
        {"root's link below a user's directory", 0755, 0, 65534, false, EACCES},
    };
    char top[] = "/tmp/open_report_file.XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    const std::string target = std::string(top) + "/target", above = std::string(top) + "/above",
                      place = above + "/place";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    const std::string link = place + "/dumps", file = target + "/report";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(place.c_str(), c.directory_mode), 0);
        ASSERT_EQ(chown(place.c_str(), c.directory_owner, c.directory_owner), 0);
        ASSERT_EQ(chown(above.c_str(), c.above_owner, c.above_owner), 0);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        if (c.link_of_another_user)
            give_away(link);
        errno = 0;
        int fd = open_report_file((link + "/report").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        EXPECT_EQ(fd == -1 ? errno : 0, c.error);
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.error == 0);
        if (fd != -1)
            close(fd);
        unlink(file.c_str());
        unlink(link.c_str());
    }
    rmdir(place.c_str());
    rmdir(above.c_str());
    rmdir(target.c_str());
    rmdir(top);
}

// Past a directory that another user owns, a file is used only if the
// daemon made it: its own, in its mode. A file made now gets that mode
// whatever the umask.
TEST(open_report_file, makes_files_in_their_mode_whatever_the_umask)
{
    char directory[] = "/tmp/open_report_file.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    ASSERT_EQ(chmod(directory, 01777), 0);
    const std::string path = std::string(directory) + "/report";
    mode_t before = umask(077);
    int fd = open_report_file(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    umask(before);
    ASSERT_NE(fd, -1);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    close(fd);
    // Opened again it is the daemon's own; in another mode it is not.
    fd = open_report_file(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_NE(fd, -1);
    close(fd);
    errno = 0;
    EXPECT_EQ(open_report_file(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), -1);
    EXPECT_EQ(errno, EACCES);
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
