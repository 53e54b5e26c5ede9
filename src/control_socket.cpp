// The dump-request socket: its directory, which must be root's alone, its
// address, the connections accepted from it, and its removal at the stop,
// of the socket this daemon bound and nothing else. Reads the settings;
// writes nothing into a connection.
#include "control_socket.h"

#include "close_failing.h"
#include "log.h"
#include "protocol.h"
#include "safe_path.h"
#include "settings.h"
#include "test_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>

char sockpath[sockpath_size];

// The socket this daemon bound, by identity: the stop removes it and
// nothing else, should another daemon of the port have replaced it since.
static struct {
    bool bound;
    dev_t device;
    ino_t inode;
} socket_identity;
static_assert(std::is_trivially_destructible_v<decltype(socket_identity)>);

static const char *
socket_leaf()
{
    return sockpath + sizeof socket_directory;  // past the slash
}

// Removes name in directory, and if it is a directory all that it holds,
// following no link; 0 also when nothing is there. Deeper than a few
// levels is not a leftover of ours: -1 with ELOOP.
static int
remove_entry(int directory, const char *name, int depth)
{
    if (unlinkat(directory, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR)
        return -1;
    if (depth == 16) {
        errno = ELOOP;
        return -1;
    }
    int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *below = fd == -1 ? nullptr : fdopendir(fd);
    if (below == nullptr)
        return close_failing(fd, errno);
    int rc = 0;
    while (const dirent *e = readdir(below))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            remove_entry(dirfd(below), e->d_name, depth + 1) == -1)
            rc = -1;
    closedir(below);
    return rc == -1 ? -1 : unlinkat(directory, name, AT_REMOVEDIR);
}

/*
 * Only the owner of the directory can reach the socket, so the directory
 * must be root's alone and really a directory: opened without following a
 * link, so that a link to a fitting directory is refused too. In sticky
 * /tmp nobody else can rename or remove a directory of root's once it has
 * passed.
 */
int
create_unix_socket()
{
    if (mkdir(socket_directory, 0700) == -1 && errno != EEXIST)
        return -1;
    int directory = open(socket_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat place;
    if (directory == -1 || fstat(directory, &place) == -1)
        return close_failing(directory, errno == ELOOP ? ENOTDIR : errno);
    if (!socket_directory_trusted(place)) {
        close(directory);
        log_port(LOG_ERR, "%s is not a directory of root's with mode 0700; socket mode refused",
                 socket_directory);
        errno = EACCES;
        return -1;
    }

    std::snprintf(sockpath, sizeof sockpath, "%s/%s%d", socket_directory, socket_name, settings.ipfw_port);
    // Whatever stands at the name was left by an earlier run, or made by
    // someone before the directory became root's alone: it goes.
    int removed = remove_entry(directory, socket_leaf(), 0);
    if (removed == -1) {
        close(directory);
        log_port(LOG_ERR, "can't remove what stands at %s: %m", sockpath);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return close_failing(directory, errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Linux has no length byte and 108 bytes of path: the names formed
    // here always fit whole.
    static_assert(sizeof socket_directory + sizeof socket_name - 1 + sizeof "65535" <=
                  sizeof address.sun_path);
    std::memcpy(address.sun_path, sockpath, std::min(std::strlen(sockpath), sizeof address.sun_path - 1));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        close(directory);
        return close_failing(fd, errno);
    }
    struct stat bound;
    if (fstatat(directory, socket_leaf(), &bound, AT_SYMLINK_NOFOLLOW) == 0)
        socket_identity = {true, bound.st_dev, bound.st_ino};
    close(directory);
    return fd;
}

// A client that stops reading may hold its dump child this long per write;
// then the dump ends as a failed write does.
const timeval client_write_timeout{test_bound("client_write_timeout", client_wait_seconds), 0};

int
accept_dump_request(int listen_fd)
{
    int connection = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log_port(LOG_ERR, "accept: %m");
        return -1;
    }
    // A client that gave up while it waited in the backlog is gone: its
    // period would go nowhere, so it stays for the next client.
    pollfd peer{connection, POLLOUT, 0};
    if (poll(&peer, 1, 0) == 1 && (peer.revents & POLLHUP)) {
        log_port(LOG_WARNING, "dump request closed before it was served; the period goes on");
        close(connection);
        return -1;
    }
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &client_write_timeout, sizeof client_write_timeout);
    return connection;
}

void
remove_unix_socket()
{
    if (!socket_identity.bound)
        return;
    int directory = open(socket_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    if (directory != -1 && fstatat(directory, socket_leaf(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(now.st_mode) && now.st_dev == socket_identity.device && now.st_ino == socket_identity.inode)
        unlinkat(directory, socket_leaf(), 0);
    if (directory != -1)
        close(directory);
}
