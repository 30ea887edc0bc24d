# What a Windows installation holds, all in the program folder as a Windows program expects:
#   FerrowServer.exe, Basewright.exe          the programs, manifests embedded
#   Qt6Core/Gui/Widgets.dll, platforms\, styles\, imageformats\   the Qt they load
#   translations\qtbase_ru.qm                 Qt's own texts in Russian
#   libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll      MinGW's run time (MinGW builds)
#   Users.sql, Values.sql                     beside Basewright, for the script it writes
#   Manual.chm                                when the manual is built
# Not libpq.dll: the operator's PostgreSQL installation provides it, and FerrowServer looks for it
# in its own folder, then on PATH. CPack makes an NSIS installer and a zip of the same files
# (cmake --build build-windows --target package, see scripts/package-windows.sh).
if(NOT WIN32 OR NOT TARGET FerrowServer OR NOT TARGET Basewright)
    return()
endif()

install(TARGETS FerrowServer Basewright RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/setup/Users.sql ${PROJECT_SOURCE_DIR}/setup/Values.sql DESTINATION .)
if(FERROW_MANUAL_CHM)
    install(FILES ${FERROW_MANUAL_CHM} DESTINATION .)
endif()

install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets> DESTINATION .)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
install(FILES ${FERROW_QTBASE_RU} DESTINATION translations)
if(TARGET Qt6::QICOPlugin)
    install(FILES $<TARGET_FILE:Qt6::QICOPlugin> DESTINATION imageformats)
endif()

if(MINGW)
    # The compiler's own run-time DLLs, found where the compiler keeps them.
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                        OUTPUT_VARIABLE _dll OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${_dll}" OR NOT EXISTS "${_dll}")
            find_file(_dll_${dll} ${dll} PATHS /usr/${CMAKE_CXX_COMPILER_TARGET} /usr/x86_64-w64-mingw32
                      PATH_SUFFIXES lib bin NO_CACHE)
            set(_dll ${_dll_${dll}})
        endif()
        if(NOT _dll)
            message(FATAL_ERROR "${dll} not found beside the compiler")
        endif()
        install(FILES ${_dll} DESTINATION .)
    endforeach()
endif()

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Ferrow)
set(CPACK_PACKAGE_FILE_NAME ferrow-${PROJECT_VERSION}-win64)
set(CPACK_NSIS_PACKAGE_NAME "Ferrow ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Ferrow ${PROJECT_VERSION}")
set(CPACK_NSIS_MENU_LINKS FerrowServer.exe FerrowServer Basewright.exe Basewright)
# The installer writes under Program Files, which needs elevation; the programs themselves do not.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
