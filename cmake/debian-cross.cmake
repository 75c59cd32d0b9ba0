# Shared part of the cross toolchains: Debian's cross compiler for
# CNF_TARGET_TRIPLET, the target's libraries from the multiarch -dev
# packages (dpkg --add-architecture), and qemu-user to run what is built.
#
# Multiarch keeps the target's libraries beside the build machine's under
# /usr (/usr/lib/<triplet>, /usr/include/<triplet>), so there is no sysroot:
# the searches are steered to the target's folders instead, and the build
# machine's own are ignored, so that a missing target library fails the
# configuration rather than a library of the wrong architecture being found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CNF_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CNF_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CNF_TARGET_TRIPLET})

# The cross C library lives in /usr/<triplet>; programs (python3, mandoc,
# gzip) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${CNF_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
  OUTPUT_VARIABLE build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE build_multiarch_result)
if(NOT build_multiarch_result EQUAL 0 OR build_multiarch STREQUAL "")
  message(FATAL_ERROR "dpkg-architecture (package dpkg-dev) is needed for a cross build")
endif()
if(NOT build_multiarch STREQUAL CNF_TARGET_TRIPLET)
  set(CMAKE_IGNORE_PATH
    /usr/lib/${build_multiarch} /lib/${build_multiarch} /usr/include/${build_multiarch}
    /usr/lib/${build_multiarch}/cmake)
  set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/${build_multiarch})
endif()

# The find modules take pkg-config's answers as hints: it must answer for the
# target.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CNF_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the tests through it; the end-to-end tests get it as
# CNF_EMULATOR and start the program and the probe under it themselves.
# No -L /usr/<triplet>: the cross compiler's own C library there is another
# build than the multiarch one the program links, and a guest whose loader
# comes from one and libc.so from the other hangs or crashes in its first
# pthread_create (and in fork). Without -L the guest's loader is the
# multiarch one at its own path, which the target's libc6 provides.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CNF_QEMU})
