# Debian arm64 (aarch64-linux-gnu), run under qemu-aarch64; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CRCANARY_CROSS_TRIPLET aarch64-linux-gnu)
set(CRCANARY_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
