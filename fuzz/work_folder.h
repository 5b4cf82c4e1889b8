// The folder that a fuzz target works in: its own, in memory where
// /dev/shm is (which keeps the writer's fsync cheap), /tmp otherwise. It is
// made at the first input and removed, with everything in it, when the
// process ends. A process that cannot end cleanly (a finding, a time-out, a
// fork-mode worker stopped by its parent) leaves its folder behind: the
// folder's name carries the process id, and the next target that starts
// removes the folders of processes that are gone.
#ifndef QUILLMAR_FUZZ_WORK_FOLDER_H
#define QUILLMAR_FUZZ_WORK_FOLDER_H

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar::fuzz {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

inline void remove_tree(const std::string& path) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The folders "quillmar-TARGET-fuzz-PID-*" in `parent` whose process is gone.
inline void remove_left_behind(const std::string& parent, const std::string& stem) {
  DIR* dir = opendir(parent.c_str());
  if (!dir) return;
  std::vector<std::string> gone;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, stem.size(), stem) != 0) continue;
    const long pid = std::strtol(name.c_str() + stem.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(parent + "/" + name);
  }
  closedir(dir);
  for (const std::string& path : gone) remove_tree(path);
}

inline std::string& work_folder_path() {
  static std::string path;
  return path;
}

inline void remove_work_folder() {
  if (work_folder_path().empty()) return;
  if (chdir("/") != 0) return;
  remove_tree(work_folder_path());
}

// Makes the folder and enters it, once per process; returns its path.
inline const std::string& enter_work_folder(const char* target) {
  std::string& path = work_folder_path();
  if (!path.empty()) return path;
  const std::string stem = std::string("quillmar-") + target + "-fuzz-";
  for (const char* parent : {"/dev/shm", "/tmp"}) {
    remove_left_behind(parent, stem);
    std::string name = std::string(parent) + "/" + stem + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) continue;
    if (chdir(name.c_str()) != 0) abort();
    path = name;
    std::atexit(remove_work_folder);
    return path;
  }
  abort();
}

// Removes everything the last input left in the folder.
inline void empty_work_folder() {
  DIR* dir = opendir(".");
  if (!dir) abort();
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) remove_tree(name);
}

}  // namespace quillmar::fuzz

#endif
