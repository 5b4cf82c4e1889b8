#define FUSE_USE_VERSION 31
#include "w1_tree.h"

#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pc/simulated_bus/kernel_w1/kernel_w1_master.h"

namespace quillmar::bus_server {

namespace {

using pc::FileReply;
using pc::KernelW1Master;
using pc::Nanos;

// The master, and the clocks: virtual time follows real time, and runs
// ahead by what the scaled waits left out.
class Tree {
 public:
  Tree(pc::Bus& bus, const pc::KernelW1Settings& settings, double time_scale)
      : master_(bus, settings), time_scale_(time_scale), started_(std::chrono::steady_clock::now()) {
    master_.set_released_wait([this](Nanos until) { released_wait(until); });
  }

  // An operation that may use the bus: the caller holds the bus until the
  // reader has waited what it cost, as the kernel's bus mutex does, but
  // for the waits that the kernel makes with the mutex released.
  template <typename Operation>
  FileReply on_bus(Operation operation) {
    std::unique_lock<std::mutex> bus(bus_);
    std::unique_lock<std::mutex> state(state_);
    catch_up();
    Holder holder{&bus, &state, master_.now()};
    holder_ = &holder;
    const FileReply reply = operation(master_);
    holder_ = nullptr;
    const Nanos sleep = account(master_.now() - holder.since);
    state.unlock();
    sleep_for(sleep);
    return reply;
  }

  // What needs no bus: the lists of folders and files, and the reads that
  // the kernel answers without its bus mutex.
  template <typename Look>
  auto look(Look look_at) {
    std::lock_guard<std::mutex> state(state_);
    catch_up();
    return look_at(static_cast<const KernelW1Master&>(master_));
  }
  // The read if the kernel answers it without the bus: nothing otherwise.
  template <typename Read>
  std::optional<FileReply> without_bus(const std::string& slave, const std::string& file, Read read) {
    std::lock_guard<std::mutex> state(state_);
    catch_up();
    if (!master_.answers_without_bus(slave, file, virtual_now())) return std::nullopt;
    return read(master_, virtual_now());
  }

  time_t mounted_at() const { return mounted_at_; }

 private:
  // The locks of the operation this thread runs, and the master's time
  // from which its bus time is counted.
  struct Holder {
    std::unique_lock<std::mutex>* bus;
    std::unique_lock<std::mutex>* state;
    Nanos since;
  };

  Nanos virtual_now() const {
    const auto real = std::chrono::steady_clock::now() - started_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(real).count() + skipped_;
  }
  // Bus time as real time to sleep; the rest is skipped. Under state_.
  Nanos account(Nanos cost) {
    const Nanos slept = static_cast<Nanos>(static_cast<double>(cost) * time_scale_);
    skipped_ += cost - slept;
    return slept;
  }
  // The master at virtual time now: the searches due meanwhile run, and
  // take no real time, so virtual time skips what they cost. Under state_.
  void catch_up() {
    master_.catch_up(virtual_now());
    const Nanos behind = master_.now() - virtual_now();
    if (behind > 0) skipped_ += behind;
  }
  static void sleep_for(Nanos time) { std::this_thread::sleep_for(std::chrono::nanoseconds(time)); }

  // The bus time so far is slept with the bus held, the wait with it
  // released; then the operation goes on where the bus stands.
  void released_wait(Nanos until) {
    Holder& holder = *holder_;
    const Nanos busy = account(master_.now() - holder.since);
    const Nanos free = account(until - master_.now());
    holder.state->unlock();
    sleep_for(busy);
    holder.bus->unlock();
    sleep_for(free);
    holder.bus->lock();
    holder.state->lock();
    master_.catch_up(until);
    catch_up();
    holder.since = master_.now();
  }

  KernelW1Master master_;
  double time_scale_;
  std::chrono::steady_clock::time_point started_;
  time_t mounted_at_ = std::time(nullptr);
  Nanos skipped_ = 0;
  std::mutex bus_;
  std::mutex state_;
  static thread_local Holder* holder_;
};

thread_local Tree::Holder* Tree::holder_ = nullptr;

// Works only inside a FUSE callback, where the context of the current request exists.
Tree* tree() { return static_cast<Tree*>(fuse_get_context()->private_data); }

// A path of the tree, taken apart: "/", "/w1_bus_master1", "/SLAVE" (a
// link), "/w1_bus_master1/FILE", "/w1_bus_master1/SLAVE",
// "/w1_bus_master1/SLAVE/FILE".
struct Place {
  // Check the kind before the other fields: for kNone, slave may still be filled in, as when a
  // known slave is asked for an unknown file.
  enum Kind { kNone, kRoot, kMasterFolder, kLink, kMasterFile, kSlaveFolder, kSlaveFile } kind = kNone;
  std::string slave;
  std::string file;
  unsigned mode = 0;
};

// Empty parts are dropped, so "/", "//" and a trailing slash need no special case: "/a//b/" gives
// "a" and "b".
std::vector<std::string> parts_of(const char* path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The whole path is resolved under one lock, against one state of the master. The result holds
// copied names, so a slave may be gone by the time the caller uses it.
Place place_of(const char* path) {
  const std::vector<std::string> parts = parts_of(path);
  return tree()->look([&](const KernelW1Master& master) {
    Place place;
    if (parts.empty()) {
      place.kind = Place::kRoot;
      return place;
    }
    // Beside the master's folder only a bare slave name exists. "/SLAVE/FILE" stays kNone here,
    // since the kernel follows the link itself and then asks for the path inside the master's
    // folder.
    if (parts[0] != master.name()) {
      if (parts.size() == 1 && master.has_slave(parts[0])) {
        place.kind = Place::kLink;
        place.slave = parts[0];
      }
      return place;
    }
    if (parts.size() == 1) {
      place.kind = Place::kMasterFolder;
      return place;
    }
    // Slaves are tried before the master's own files, so a slave's name would win over an equal
    // file name.
    if (master.has_slave(parts[1])) {
      place.slave = parts[1];
      if (parts.size() == 2) {
        place.kind = Place::kSlaveFolder;
        return place;
      }
      if (parts.size() == 3) {
        for (const KernelW1Master::File& file : master.slave_files(parts[1])) {
          if (parts[2] == file.name) {
            place.kind = Place::kSlaveFile;
            place.file = file.name;
            place.mode = file.mode;
          }
        }
      }
      return place;
    }
    if (parts.size() == 2) {
      for (const KernelW1Master::File& file : master.master_files()) {
        if (parts[1] == file.name) {
          place.kind = Place::kMasterFile;
          place.file = file.name;
          place.mode = file.mode;
        }
      }
    }
    return place;
  });
}

// sysfs gives every attribute file a size of one page.
constexpr off_t kAttributeSize = 4096;

int tree_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  const Place place = place_of(path);
  std::memset(st, 0, sizeof *st);
  st->st_atime = st->st_mtime = st->st_ctime = tree()->mounted_at();
  switch (place.kind) {
    case Place::kNone:
      return -ENOENT;
    case Place::kRoot:
    case Place::kMasterFolder:
    case Place::kSlaveFolder:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case Place::kLink:
      st->st_mode = S_IFLNK | 0777;
      st->st_nlink = 1;
      return 0;
    case Place::kMasterFile:
    case Place::kSlaveFile:
      st->st_mode = S_IFREG | place.mode;
      st->st_nlink = 1;
      st->st_size = kAttributeSize;
      return 0;
  }
  return -ENOENT;
}

int tree_readlink(const char* path, char* buffer, size_t size) {
  const Place place = place_of(path);
  if (place.kind != Place::kLink) return -EINVAL;
  // A relative target, resolved from the mount's root where the links lie, so it holds wherever
  // the tree is mounted.
  const std::string target = tree()->look([](const KernelW1Master& master) { return master.name(); }) + "/" + place.slave;
  // FUSE wants a terminated string and 0 for success, not the length as readlink(2) gives.
  // snprintf cuts a target that is too long and still terminates it.
  std::snprintf(buffer, size, "%s", target.c_str());
  return 0;
}

int tree_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
  const Place place = place_of(path);
  // Names are gathered under the lock and passed to fill only after it is released.
  std::vector<std::string> names = {".", ".."};
  tree()->look([&](const KernelW1Master& master) {
    switch (place.kind) {
      case Place::kRoot:
        names.push_back(master.name());
        for (const std::string& slave : master.slave_names()) names.push_back(slave);
        break;
      case Place::kMasterFolder:
        for (const KernelW1Master::File& file : master.master_files()) names.push_back(file.name);
        for (const std::string& slave : master.slave_names()) names.push_back(slave);
        break;
      case Place::kSlaveFolder:
        for (const KernelW1Master::File& file : master.slave_files(place.slave)) names.push_back(file.name);
        break;
      default:
        break;
    }
    return 0;
  });
  if (place.kind != Place::kRoot && place.kind != Place::kMasterFolder && place.kind != Place::kSlaveFolder)
    return -ENOTDIR;
  // Offset 0 for each entry tells FUSE that the whole listing is delivered in this one call.
  for (const std::string& name : names) fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

// An open file: what its first read produced, served from there on, as
// sysfs serves one show() per open file.
struct OpenFile {
  Place place;
  bool produced = false;
  FileReply reply;
};

int tree_open(const char* path, struct fuse_file_info* fi) {
  const Place place = place_of(path);
  if (place.kind != Place::kMasterFile && place.kind != Place::kSlaveFile) return -ENOENT;
  // O_RDWR counts as both writing and reading, so it needs both permissions: a file of mode 0444
  // opens with O_RDONLY but gives EACCES with O_RDWR.
  const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  const bool reading = (fi->flags & O_ACCMODE) != O_WRONLY;
  if (writing && (place.mode & 0200) == 0) return -EACCES;
  if (reading && (place.mode & 0444) == 0) return -EACCES;
  if (writing && place.kind == Place::kMasterFile &&
      tree()->look([&](const KernelW1Master& master) { return master.refuses_writing(place.file); }))
    return -EACCES;
  // The handle belongs to fi->fh from here until tree_release deletes it. The bus is not used
  // until the first read or write.
  fi->fh = reinterpret_cast<uint64_t>(new OpenFile{place, false, {}});
  fi->direct_io = 1;
  return 0;
}

int tree_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  OpenFile& open_file = *reinterpret_cast<OpenFile*>(fi->fh);
  if (!open_file.produced || offset == 0) {
    const Place& place = open_file.place;
    auto read = [&](KernelW1Master& master, Nanos at) {
      return place.kind == Place::kMasterFile ? master.read_master_file(place.file, at)
                                              : master.read_slave_file(place.slave, place.file, at, size);
    };
    std::optional<FileReply> reply = tree()->without_bus(place.slave, place.file, read);
    if (!reply) reply = tree()->on_bus([&](KernelW1Master& master) { return read(master, KernelW1Master::kNow); });
    open_file.reply = *reply;
    open_file.produced = true;
  }
  if (open_file.reply.error != 0) return -open_file.reply.error;
  const std::string& data = open_file.reply.data;
  if (offset < 0 || static_cast<size_t>(offset) >= data.size()) return 0;
  const size_t count = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, data.data() + offset, count);
  return static_cast<int>(count);
}

int tree_write(const char*, const char* buffer, size_t size, off_t, struct fuse_file_info* fi) {
  const Place& place = reinterpret_cast<OpenFile*>(fi->fh)->place;
  // The buffer has no terminator, so the length must be given. The offset is ignored: each call is
  // passed to the master as a complete value.
  const std::string data(buffer, size);
  const FileReply reply = tree()->on_bus([&](KernelW1Master& master) {
    return place.kind == Place::kMasterFile ? master.write_master_file(place.file, data)
                                            : master.write_slave_file(place.slave, place.file, data);
  });
  if (reply.error != 0) return -reply.error;
  return static_cast<int>(size);
}

// Opening for writing may truncate; an attribute has nothing to cut.
int tree_truncate(const char* path, off_t, struct fuse_file_info*) {
  const Place place = place_of(path);
  return place.kind == Place::kMasterFile || place.kind == Place::kSlaveFile ? 0 : -EACCES;
}

// Called once per successful open, after the last descriptor to it is closed.
int tree_release(const char*, struct fuse_file_info* fi) {
  delete reinterpret_cast<OpenFile*>(fi->fh);
  return 0;
}

void* tree_init(struct fuse_conn_info*, struct fuse_config* config) {
  // Folders come and go with the slaves: nothing of the tree is cached.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  // The returned value becomes the private_data of later callbacks, so it must stay the Tree
  // pointer given to fuse_new.
  return fuse_get_context()->private_data;
}

// Root may; another user where /etc/fuse.conf has a user_allow_other
// line (fusermount3 would refuse it, and say so, otherwise).
bool may_mount_for_others() {
  if (geteuid() == 0) return true;
  std::ifstream conf("/etc/fuse.conf");
  std::string line;
  while (std::getline(conf, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 16, "user_allow_other") == 0) return true;
  }
  return false;
}

}  // namespace

int serve_w1_tree(const std::string& mountpoint, pc::BusFile& loaded, double time_scale) {
  Tree served(*loaded.bus, loaded.w1, time_scale);
  struct fuse_operations operations {};
  operations.getattr = tree_getattr;
  operations.readlink = tree_readlink;
  operations.readdir = tree_readdir;
  operations.open = tree_open;
  operations.read = tree_read;
  operations.write = tree_write;
  operations.truncate = tree_truncate;
  operations.release = tree_release;
  operations.init = tree_init;

  // As sysfs, the tree is open to every user, and the files' modes say
  // who may write: the kernel checks them (default_permissions). A user
  // other than root may mount for others only where /etc/fuse.conf says
  // user_allow_other; elsewhere the tree is the mounting user's alone.
  struct fuse* fuse = nullptr;
  std::vector<const char*> tries;
  if (may_mount_for_others()) tries.push_back("-ofsname=quillmar-w1,subtype=quillmar-w1,allow_other,default_permissions");
  tries.push_back("-ofsname=quillmar-w1,subtype=quillmar-w1,default_permissions");
  for (const char* options : tries) {
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "quillmar-bus");
    fuse_opt_add_arg(&args, options);
    fuse = fuse_new(&args, &operations, sizeof operations, &served);
    fuse_opt_free_args(&args);
    if (!fuse) {
      std::fprintf(stderr, "quillmar-bus: FUSE cannot be set up\n");
      return 1;
    }
    if (fuse_mount(fuse, mountpoint.c_str()) == 0) break;
    fuse_destroy(fuse);
    fuse = nullptr;
  }
  if (!fuse) {
    std::fprintf(stderr, "quillmar-bus: cannot mount the w1 tree on %s (is /dev/fuse there, and may you mount?)\n",
                 mountpoint.c_str());
    return 1;
  }
  struct fuse_session* session = fuse_get_session(fuse);
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  std::printf("%s/w1_bus_master1\n", mountpoint.c_str());
  std::fflush(stdout);
  // Ended by one of the signals, the loop returns its number.
  const int status = fuse_loop_mt(fuse, 0);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return status >= 0 ? 0 : 1;
}

}  // namespace quillmar::bus_server
