# What a Windows build made on Linux takes from the host: the header-only libraries (Asio,
# RapidJSON) and libpq's header, which are the same for every system, and GoogleTest built from
# its Debian sources. The headers are linked one by one into a folder of their own, because the
# host's /usr/include on the include path would put glibc's headers in front of MinGW's.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_header asio asio.hpp rapidjson postgresql/libpq-fe.h postgresql/postgres_ext.h
                postgresql/pg_config_ext.h)
    get_filename_component(_name ${_header} NAME)
    if(NOT EXISTS /usr/include/${_header})
        message(FATAL_ERROR "/usr/include/${_header} is missing (libasio-dev, rapidjson-dev, libpq-dev)")
    endif()
    file(CREATE_LINK /usr/include/${_header} ${_host_headers}/${_name} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${_host_headers})
set(FERROW_LIBPQ_INCLUDE_DIR ${_host_headers} CACHE PATH "libpq-fe.h for the Windows build" FORCE)

set(FERROW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${FERROW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Qt's Russian texts: the .qm files are the same for every system, so the host's (Debian's
# qt6-translations-l10n) serve the Windows package and its tests.
find_file(FERROW_QTBASE_RU qtbase_ru.qm PATHS ${QT_HOST_PATH}/share/qt6/translations /usr/share/qt6/translations
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT FERROW_QTBASE_RU)
    message(FATAL_ERROR "qtbase_ru.qm not found (Debian package qt6-translations-l10n)")
endif()
