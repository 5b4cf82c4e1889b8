#include "files/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar::files {

namespace {

// A temporary file is locked by its writer from before anyone may take it
// for abandoned until it is renamed or removed, and its name says what it
// is. One of that name that nobody holds was left by a writer that was
// killed; the next writer removes it. The lock goes with the process, so a
// run still writing keeps its file whatever the clock says.
const char kTemporaryMark[] = ".writing-";
const char kTemporaryRandom[] = "XXXXXX";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name in `folder` still leads to the file open as `fd`.
bool still_named(int folder, const char* name, int fd) {
  struct stat named;
  struct stat held;
  return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 && same_file(named, held);
}

void remove_abandoned_temporaries(int folder, const std::string& target) {
  if (folder < 0) return;
  const size_t slash = target.rfind('/');
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + kTemporaryMark;
  const size_t length = prefix.size() + strlen(kTemporaryRandom);
  const int listing = dup(folder);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strlen(name) != length || strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Once locked, the name is looked at again: its writer may have renamed
    // the file away meanwhile, and the name then leads elsewhere or nowhere.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(folder, name, fd)) {
      unlinkat(folder, name, 0);
    }
    close(fd);
  }
  closedir(dir);
}

// A new temporary file beside the target, locked; -1 with errno set. The
// file exists a moment before its lock: another writer's clean-up may take
// it in that moment and remove it, and then it is made anew.
int create_locked_temporary(Replacement* write) {
  constexpr int kAttempts = 5;
  const size_t slash = write->target.rfind('/');
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    write->temp_name = write->target + kTemporaryMark + kTemporaryRandom;
    const int fd = mkostemp(&write->temp_name[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // Where locks are not to be had, no clean-up can take the file either.
    if (flock(fd, LOCK_EX) != 0) return fd;
    const char* name = write->temp_name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (write->folder < 0 || still_named(write->folder, name, fd)) return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void fail(Replacement* write, const char* what, int error) {
  write->why = std::string(what) + " (" + strerror(error) + ")";
  write->error = error;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool open_in_place(Replacement* write) {
  const int flags = write->in_place_without_waiting ? O_NONBLOCK : 0;
  const int fd = open(write->target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | flags, 0666);
  if (fd < 0) {
    fail(write, "cannot open it for writing", errno);
    return false;
  }
  write->file = fdopen(fd, "wb");
  if (write->file == nullptr) {
    fail(write, "cannot open it for writing", errno);
    close(fd);
    return false;
  }
  return true;
}

bool open_temporary(Replacement* write) {
  // A file that cannot be opened for writing is not replaced either, just
  // as opening it to write would fail: a write-protected configuration stays
  // as its owner left it.
  struct stat old_file;
  const bool exists = stat(write->target.c_str(), &old_file) == 0;
  if (exists) {
    const int probe = open(write->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
      fail(write, "cannot write it", errno);
      return false;
    }
    close(probe);
  }

  write->folder = open(folder_of(write->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_abandoned_temporaries(write->folder, write->target);
  const int fd = create_locked_temporary(write);
  if (fd < 0) {
    fail(write, "cannot create a file in its folder", errno);
    write->temp_name.clear();
    return false;
  }
  write->lock = dup(fd);

  // The file keeps the permissions and, where allowed, the owner it had; a
  // new one gets the permissions that creating it directly would give.
  mode_t mode;
  if (exists) {
    mode = old_file.st_mode & 07777;
    if (fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
      // Not ours to give away: the file becomes the writer's, as a file
      // written anew by this user would.
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  write->file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (write->file == nullptr) {
    fail(write, "cannot write a file in its folder", errno);
    close(fd);
    return false;
  }
  return true;
}

}  // namespace

bool start_replacement(const char* fname, Replacement* write) {
  // A link is written through, as opening the file itself would: the new
  // contents replace the file the link names, and the link stays. A link
  // that leads nowhere yet gets its file created, as opening would.
  struct stat st;
  if (char* resolved = realpath(fname, nullptr)) {
    write->target = resolved;
    free(resolved);
    if (stat(write->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return open_in_place(write);
    return open_temporary(write);
  }
  write->target = fname;
  if (errno == ENOENT && lstat(fname, &st) != 0) return open_temporary(write);
  return open_in_place(write);
}

bool finish_replacement(Replacement* write, bool written) {
  if (!written) fail(write, "writing it failed", errno);
  const bool replacing = !write->temp_name.empty();
  if (written && fflush(write->file) != 0) {
    fail(write, "writing it failed", errno);
    written = false;
  }
  // A device need not keep anything; only a file must be on the disk before
  // it replaces the old one.
  if (written && replacing && fsync(fileno(write->file)) != 0) {
    fail(write, "writing it to the disk failed", errno);
    written = false;
  }
  if (fclose(write->file) != 0 && written) {
    fail(write, "writing it failed", errno);
    written = false;
  }
  write->file = nullptr;
  if (written && replacing && rename(write->temp_name.c_str(), write->target.c_str()) != 0) {
    fail(write, "cannot replace it", errno);
    written = false;
  }
  if (replacing && !written) unlink(write->temp_name.c_str());
  write->temp_name.clear();
  if (write->lock >= 0) close(write->lock);
  write->lock = -1;
  // Makes the rename durable. The new file is complete either way.
  if (written && replacing && write->folder >= 0) fsync(write->folder);
  if (write->folder >= 0) close(write->folder);
  write->folder = -1;
  return written;
}

void abandon_replacement(Replacement* write) {
  if (write->file != nullptr) fclose(write->file);
  write->file = nullptr;
  if (!write->temp_name.empty()) unlink(write->temp_name.c_str());
  write->temp_name.clear();
  if (write->lock >= 0) close(write->lock);
  write->lock = -1;
  if (write->folder >= 0) close(write->folder);
  write->folder = -1;
}

bool replace_file(const std::string& path, const std::string& text, int* error) {
  Replacement write;
  write.in_place_without_waiting = true;
  if (!start_replacement(path.c_str(), &write)) {
    abandon_replacement(&write);
    *error = write.error;
    return false;
  }
  errno = 0;
  const bool written = fwrite(text.data(), 1, text.size(), write.file) == text.size();
  if (!written && errno == 0) errno = EIO;
  if (!finish_replacement(&write, written)) {
    *error = write.error;
    return false;
  }
  return true;
}

}  // namespace quillmar::files
