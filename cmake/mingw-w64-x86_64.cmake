# Cross-compiling for 64-bit Windows on Debian with MinGW-w64 in its POSIX thread model, so that
# std::thread, std::mutex and std::condition_variable exist.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DFERROW_QT_WINDOWS=<Qt for Windows>
#         -DQT_HOST_PATH=/usr ...
# FERROW_QT_WINDOWS is the Qt built for x86_64-w64-mingw32; moc, rcc and uic come from the host's
# Qt of the same version (QT_HOST_PATH).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Seen by try_compile too, which runs this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROW_QT_WINDOWS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(FERROW_QT_WINDOWS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${FERROW_QT_WINDOWS})
    list(APPEND CMAKE_PREFIX_PATH ${FERROW_QT_WINDOWS})
endif()
# Programs (moc, windres, wine) are the host's; libraries, headers and packages only Windows ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables cannot run on the build machine: their cases are listed when the tests run.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
