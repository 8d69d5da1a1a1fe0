# Cross-building with Debian's multiarch packages: the cross compilers
# (g++-TRIPLET), and libpng-dev:ARCH, zlib1g-dev:ARCH and libstdc++6:ARCH
# installed beside the host's own (dpkg --add-architecture ARCH).  Included by the toolchain-ARCH
# files, which set CRCANARY_CROSS_TRIPLET and CRCANARY_CROSS_QEMU first.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DCRCANARY_TESTS=OFF
#
# (./dev.sh cross ARCH installs the packages and does this.)
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CRCANARY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CRCANARY_CROSS_TRIPLET}-g++)

# Libraries and headers of the target only: the cross C library lives under
# /usr/TRIPLET, libpng and zlib under /usr/lib/TRIPLET (multiarch).  Programs
# (the compilers, qemu) come from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${CRCANARY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${CRCANARY_CROSS_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the target's programs on the build machine (qemu-user, no binfmt_misc
# needed) with the target's own Debian run time: libc6:ARCH and
# libstdc++6:ARCH put the dynamic loader where the programs look for it
# (/lib/ld-linux-aarch64.so.1 and the like).  No "-L /usr/TRIPLET": that
# would pair the cross package's dynamic loader with libc6:ARCH's C library,
# two builds of glibc that need not fit (with Debian 12's 2.36-8cross1 and
# 2.36-9+deb12u15, every ppc64el program aborts at start).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CRCANARY_CROSS_QEMU})
