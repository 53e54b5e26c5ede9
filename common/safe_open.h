// The walk to a file where other users may have planted something, which
// the daemon and the collector both take: a path opened one name at a
// time, a symbolic link followed only where nobody else can have put it,
// and a file made only with O_EXCL, in exactly its mode. What a program
// then accepts of what it found is its own. Includes nothing but the C
// library.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// A directory that another user owns or may write: what stands in it may
// have been planted there.
bool others_may_plant(const struct stat &directory);

/*
 * The directory that the first `length` characters of path name, walked
 * one name at a time from / (path begins with one) or the working
 * directory; an O_PATH descriptor, and in *reached what it is. A symbolic
 * link is followed only in a directory of this user's alone, and only
 * while the walk has not passed one that another user owns or may write:
 * there that user may have planted the link, or swapped a directory above
 * its target. Past such a directory the walk is *exposed, unless the step
 * is to a directory of this user's in a sticky one of its own (as in
 * /tmp), which nobody else can rename or remove. A link refused fails
 * with refused_link; -1 with errno.
 */
int walk_to_directory(const char *path, std::size_t length, int refused_link, bool *exposed,
                      struct stat *reached);

// The directory that holds the last component of path (its name in
// *leaf), walked as above; a link refused fails with EACCES, and *exposed
// also when that directory is one where others may plant.
int open_parent_directory(const char *path, const char **leaf, bool *exposed);

// Opens leaf in directory without following a link or waiting (O_NONBLOCK:
// a FIFO without a reader fails with ENXIO). A file that does not exist is
// made with O_EXCL, in exactly `mode` whatever the umask, so that what is
// found later can be told from what was made; *made says which.
int open_leaf(int directory, const char *leaf, int flags, mode_t mode, bool *made);
