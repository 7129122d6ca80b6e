# Cross build for the board (64-bit ARM Linux) from Debian packages alone:
# crossbuild-essential-arm64, the :arm64 library packages (multiarch, so no
# sysroot: libraries under /usr/lib/aarch64-linux-gnu, headers shared in
# /usr/include) and qemu-user-static to run the results.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages only for the target; programs (mosquitto, python3)
# stay the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config: the arm64 .pc files only (Debian ships no cross pkg-config wrapper
# for pkgconf in bookworm).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries run under user-mode emulation; ctest and test discovery use it.
find_program(SM_QEMU_AARCH64 qemu-aarch64-static)
if(SM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SM_QEMU_AARCH64})
endif()
