// The simulated kernel tree served through FUSE: MOUNTPOINT looks like
// /sys/bus/w1/devices, with the folder of one w1 bus master
// (w1_bus_master1, its files and a folder per slave) and a symbolic link
// per slave beside it, as sysfs has. Reads of w1_slave and of the bulk
// trigger block for what the operation costs on the simulated bus, times
// `time_scale` (1 is real time).
#ifndef QUILLMAR_TOOLS_BUS_W1_TREE_H
#define QUILLMAR_TOOLS_BUS_W1_TREE_H

#include <string>

#include "pc/simulated_bus/bus_file.h"

namespace quillmar::bus_server {

// Mounts the tree of `loaded` at `mountpoint` and serves it until SIGINT,
// SIGTERM or SIGHUP, then unmounts it. Prints the master folder's path on
// standard output once the tree is mounted. The result is the exit status.
int serve_w1_tree(const std::string& mountpoint, pc::BusFile& loaded, double time_scale);

}  // namespace quillmar::bus_server

#endif
