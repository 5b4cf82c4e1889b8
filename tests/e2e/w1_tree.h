// A simulated kernel w1 tree for an end-to-end test: quillmar-bus --w1
// serving a bus file, or the test skips where FUSE is missing (and fails
// where QUILLMAR_REQUIRE_SERVERS says the machine has it).
//
//   QUILLMAR_START_W1_TREE(tree, bus_text);          // waits at 0.01 of their time
//   QUILLMAR_START_W1_TREE(tree, bus_text, "0.1");
//   ... "w1:" + tree.master() ...
#ifndef QUILLMAR_TESTS_E2E_W1_TREE_H
#define QUILLMAR_TESTS_E2E_W1_TREE_H

#include <unistd.h>

#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/w1_tree_process.h"

#define QUILLMAR_START_W1_TREE(tree, ...)                                                                  \
  QUILLMAR_NEEDS(QUILLMAR_BUS_HAVE_FUSE != 0, "quillmar-bus was built without libfuse3 (libfuse3-dev)"); \
  QUILLMAR_NEEDS(access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse cannot be opened");                  \
  quillmar::test::W1TreeProcess tree(quillmar::test::binary_path("quillmar-bus"), __VA_ARGS__);         \
  QUILLMAR_NEEDS(!tree.master().empty(), "the w1 tree cannot be mounted: " + tree.error())

#endif
