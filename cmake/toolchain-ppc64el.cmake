# Debian ppc64el (powerpc64le-linux-gnu), run under qemu-ppc64le; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CRCANARY_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CRCANARY_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
