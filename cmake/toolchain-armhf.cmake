# Debian armhf (arm-linux-gnueabihf), run under qemu-arm; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CRCANARY_CROSS_TRIPLET arm-linux-gnueabihf)
set(CRCANARY_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
