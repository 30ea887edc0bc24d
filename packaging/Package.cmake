# Packages made with CPack from an installation (packaging/CMakeLists.txt): on Linux one Debian
# package holding both programs, built by scripts/package.sh.
set(CPACK_PACKAGE_NAME ferrow)
set(CPACK_PACKAGE_VENDOR "Ferrow")
set(CPACK_PACKAGE_CONTACT "Ferrow team <team@ferrow.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian shows the summary in package lists, so it stays short and names what the package is
# for; the description below keeps to 80 columns, as lintian wants.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record intake server for PostgreSQL, with its schema tool")
set(CPACK_PACKAGE_DESCRIPTION
    "FerrowServer receives person records from Ferrow clients over TCP and stores
them in the PostgreSQL tables users and value; ferrowd is the same server
without a window, with a systemd unit. Basewright creates the two tables
with psql. The programs have a Russian user interface; the operator's manual
Manual.chm and manual pages in English and Russian come with them.")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION database)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ferrow.example.org")
    # dpkg-shlibdeps finds the Qt, C and C++ libraries the programs link. libpq is opened at run
    # time, so no link names it; psql is what Basewright's script runs; Qt's own texts (standard
    # buttons, file dialogs) come in Russian from qt6-translations-l10n.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, postgresql-client, qt6-translations-l10n")
    # F1 hands Manual.chm to xdg-open, which needs a viewer for CHM files.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, xchm")
    # Creates ferrowd's user; its service stays disabled.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
endif()

# Windows: an NSIS installer and a zip of the program folder.
if(WIN32)
    include(${PROJECT_SOURCE_DIR}/cmake/WindowsPackage.cmake)
endif()

include(CPack)
