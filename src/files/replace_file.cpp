#include "files/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quillmar::files {

namespace {

// A temporary file is locked by its writer from before anyone may take it
// for abandoned until it is renamed or removed, and its name says what it
// is. One of that name that nobody holds was left by a writer that was
// killed; the next writer removes it. The lock goes with the process, so a
// run still writing keeps its file whatever the clock says.
//
// A new temporary file exists a moment before its writer can lock it, and
// in that moment it looks abandoned. So the folder itself is locked too:
// shared by a writer from before it creates its file until it holds that
// file's lock, exclusively by a clean-up while it looks for abandoned files.
// A clean-up that cannot have the folder at once leaves the abandoned files
// to the next: a writer is creating its file, or another clean-up is at
// work. Where a folder cannot be locked (some network file systems), a
// writer whose new file was taken makes another.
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
  if (flock(folder, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
  const size_t slash = target.rfind('/');
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + kTemporaryMark;
  const size_t length = prefix.size() + strlen(kTemporaryRandom);
  const int listing = dup(folder);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    flock(folder, LOCK_UN);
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
  flock(folder, LOCK_UN);
}

// The temporary file made and locked. Where the folder could not be locked,
// another writer's clean-up may take the file before its lock and remove
// it, and then it is made anew.
int create_and_lock(Replacement* write) {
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

// A new temporary file beside the target, locked; -1 with errno set. The
// folder's shared lock keeps every clean-up away until the file's own lock
// is held (see kTemporaryMark).
int create_locked_temporary(Replacement* write) {
  const bool folder_held = write->folder >= 0 && flock(write->folder, LOCK_SH) == 0;
  const int fd = create_and_lock(write);
  if (folder_held) {
    const int error = errno;
    flock(write->folder, LOCK_UN);
    errno = error;
  }
  return fd;
}

void fail(Replacement* write, const char* what, int error) {
  write->why = std::string(what) + " (" + strerror(error) + ")";
  write->error = error;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Whether a link found in `folder` may be followed. A link in a sticky
// folder that anyone may write (/tmp, /var/tmp) is followed only when it is
// the follower's own or the folder owner's: anyone may put a link there, and
// following one of another user would let them choose which file is replaced
// (root's, for a run as root). The rule of the kernel's
// fs.protected_symlinks, kept here also where the kernel is set otherwise;
// every other link is followed, as opening the name would.
bool may_follow(const std::string& folder, const struct stat& link) {
  struct stat owner;
  if (stat(folder.empty() ? "/" : folder.c_str(), &owner) != 0) return false;
  const bool shared_sticky = (owner.st_mode & S_ISVTX) != 0 && (owner.st_mode & S_IWOTH) != 0;
  return !shared_sticky || link.st_uid == geteuid() || link.st_uid == owner.st_uid;
}

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// What `name` leads to, as the kernel resolves it part by part, every link
// followed, in `resolved`: a path without links. `missing` is 0 when the
// whole of it exists; otherwise the errno of the first part that could not be
// looked at, and `resolved` is what was found with the rest joined as
// written (ENOENT at its last part: a file to create there). False with
// `refused` naming a link that is not followed (see may_follow).
bool resolve(const char* name, std::string* resolved, int* missing, std::string* refused) {
  // Past this many links the name is a loop, which opening it reports.
  constexpr int kMostLinks = 40;
  std::string done;  // resolved so far, absolute; empty: the root
  if (name[0] != '/') {
    char* here = getcwd(nullptr, 0);
    if (here == nullptr) {
      *missing = errno;
      *resolved = name;
      return true;
    }
    done = strcmp(here, "/") == 0 ? "" : here;
    free(here);
  }
  std::vector<std::string> rest = parts_of(name);
  std::reverse(rest.begin(), rest.end());  // the next part last
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done.erase(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      *missing = errno;
      *resolved = next;
      for (auto part_left = rest.rbegin(); part_left != rest.rend(); ++part_left) *resolved += "/" + *part_left;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > kMostLinks) {
      *missing = ELOOP;
      *resolved = name;
      return true;
    }
    if (!may_follow(done, st)) {
      *refused = next;
      return false;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t length = readlink(next.c_str(), &target[0], target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      // Changed while it was looked at: as a part that cannot be looked at.
      *missing = length < 0 ? errno : EAGAIN;
      *resolved = name;
      return true;
    }
    target.resize(static_cast<size_t>(length));
    if (target[0] == '/') done.clear();
    std::vector<std::string> inner = parts_of(target);
    rest.insert(rest.end(), inner.rbegin(), inner.rend());
  }
  *missing = 0;
  *resolved = done.empty() ? "/" : done;
  return true;
}

bool open_in_place(Replacement* write) {
  const int flags = write->in_place_without_waiting ? O_NONBLOCK : 0;
  // The target holds no link any more; one there now came meanwhile and is
  // not followed unchecked.
  const int fd =
      open(write->target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | flags, 0666);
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
  // The target holds no link; one that came there meanwhile is replaced
  // like a missing file, and what it names is neither probed nor copied.
  struct stat old_file;
  const bool exists = lstat(write->target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode);
  if (exists) {
    const int probe = open(write->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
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
  std::string refused;
  int missing = 0;
  if (!resolve(fname, &write->target, &missing, &refused)) {
    write->target = fname;
    write->refused_link = refused;
    fail(write, ("it leads through " + refused + ", a link of another user in a folder that anyone may write, " +
                 "which is not followed").c_str(),
         EACCES);
    return false;
  }
  struct stat st;
  if (missing == 0) {
    if (lstat(write->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return open_in_place(write);
    return open_temporary(write);
  }
  // A file that another writer has put there meanwhile is replaced as well.
  if (missing == ENOENT && (lstat(write->target.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode))) {
    return open_temporary(write);
  }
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

bool replace_file(const std::string& path, const std::string& text, int* error, std::string* refused_link) {
  Replacement write;
  write.in_place_without_waiting = true;
  if (!start_replacement(path.c_str(), &write)) {
    abandon_replacement(&write);
    *error = write.error;
    if (refused_link != nullptr) *refused_link = write.refused_link;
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
