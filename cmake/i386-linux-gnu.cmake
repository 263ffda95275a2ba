# 32-bit x86 build on a Debian amd64 host: gcc -m32 (g++-multilib) against
# Debian's i386 packages (qtbase5-dev:i386) in the i386 multiarch directories.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake ...
# The binaries run on the build host, so this is not a cross build: tests and
# test discovery run them directly.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Compiler detection cannot tell the multiarch name from gcc -m32; packages
# and libraries are then looked up under <prefix>/lib/i386-linux-gnu first.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
list(APPEND CMAKE_PREFIX_PATH /usr/lib/i386-linux-gnu/cmake)

# pkg-config (FindPkgConfig, and the install test's consumer) reads the i386
# .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
