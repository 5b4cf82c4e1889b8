// What the run needs of the sensor list beside read_rcfile and
// write_rcfile, which quillmar.h declares.
#ifndef QUILLMAR_QUILLMAR_RCFILE_H
#define QUILLMAR_QUILLMAR_RCFILE_H

#include "quillmar.h"

namespace quillmar {

// The list empty again, its block freed.
void release_list(_roms* rom_list);

}  // namespace quillmar

#endif
