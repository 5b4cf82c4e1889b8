# Toolchain for Debian's cross compilers; QUILLMAR_CROSS names the target,
# aarch64-linux-gnu or arm-linux-gnueabihf. Programs built for the target run
# under qemu-user on the target's own Debian run-time libraries, installed
# beside the host's as multiarch packages (dpkg --add-architecture; libc6,
# libstdc++6 and libmosquitto-dev of arm64 or armhf), so that ctest and the
# discovery of the tests can start them.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=.ci/cross.cmake -DQUILLMAR_CROSS=aarch64-linux-gnu
if(NOT QUILLMAR_CROSS)
  message(FATAL_ERROR "QUILLMAR_CROSS: aarch64-linux-gnu or arm-linux-gnueabihf")
endif()
# Passed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMAR_CROSS)

string(REGEX MATCH "^[^-]+" processor "${QUILLMAR_CROSS}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${QUILLMAR_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLMAR_CROSS}-g++)

# Libraries and packages for the target only: the cross compiler's sysroot,
# any further roots given with -DCMAKE_FIND_ROOT_PATH (GoogleTest built for
# the target, installed below ROOT/usr), and / for the multiarch packages,
# whose libraries lie in /usr/lib/${QUILLMAR_CROSS}, where the cross compiler
# looks for them too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUILLMAR_CROSS} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The loader and libraries of the multiarch libc6, not the cross sysroot's:
# the sysroot's loader would pick up the multiarch libc from
# /lib/${QUILLMAR_CROSS} first, of another build, and crash or hang.
if(processor STREQUAL "aarch64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
endif()
