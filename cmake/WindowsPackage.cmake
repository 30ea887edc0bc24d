# What a Windows installation holds, all in the program folder as a Windows program expects:
#   FerrowServer.exe, Basewright.exe          the programs: manifest, icon and version information embedded
#   ferrowd.exe                               the headless server (console program and service)
#   ferrow-start.exe                          the Start menu's launcher: a folder of the user's own
#   Qt6Core/Gui/Widgets.dll, platforms\, styles\, imageformats\   the Qt they load
#   translations\qtbase_ru.qm                 Qt's own texts in Russian
#   libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll      MinGW's run time (MinGW builds)
#   Users.sql, Values.sql                     beside Basewright, for the script it writes
#   Manual.chm                                when the manual is built
#   libpq.dll                                 PostgreSQL's client library, built with the same
#                                             toolchain (scripts/build-libpq-windows.sh), OpenSSL inside
#   libmicrohttpd-12.dll                      the metrics endpoint's HTTP library, built the same way
#                                             (scripts/build-microhttpd-windows.sh), without HTTPS
# Every DLL goes in stripped of its debug information. CPack makes an NSIS installer and a zip
# of the same files (scripts/package-windows.sh).
if(NOT WIN32 OR NOT TARGET FerrowServer OR NOT TARGET Basewright)
    return()
endif()

install(TARGETS FerrowServer Basewright RUNTIME DESTINATION .)
if(TARGET ferrowd)
    install(TARGETS ferrowd RUNTIME DESTINATION .)
endif()
if(TARGET ferrow-start)
    install(TARGETS ferrow-start RUNTIME DESTINATION .)
endif()
set(FERROW_LIBPQ_DLL "" CACHE FILEPATH "libpq.dll to ship (scripts/build-libpq-windows.sh builds one)")
if(FERROW_LIBPQ_DLL)
    install(FILES ${FERROW_LIBPQ_DLL} DESTINATION .)
endif()
if(FERROW_MICROHTTPD)
    install(FILES ${FERROW_MICROHTTPD}/bin/libmicrohttpd-12.dll DESTINATION .)
endif()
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

# The run-time DLLs come with their debug information (libstdc++-6.dll: 23.7 MB, 4.3 MB without);
# CPack strips only the targets it builds.
find_program(FERROW_MINGW_STRIP NAMES ${CMAKE_STRIP} x86_64-w64-mingw32-strip REQUIRED)
install(CODE "
    file(GLOB_RECURSE _dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
    foreach(_dll \${_dlls})
        execute_process(COMMAND \"${FERROW_MINGW_STRIP}\" --strip-debug \"\${_dll}\" RESULT_VARIABLE _r)
        if(NOT _r EQUAL 0)
            message(FATAL_ERROR \"cannot strip \${_dll}\")
        endif()
    endforeach()")

set(CPACK_GENERATOR NSIS ZIP)
# The NSIS commands below hold backslashes and quotes that must reach the script as written.
set(CPACK_VERBATIM_VARIABLES ON)
# The NSIS template with Ferrow's changes (packaging/windows/NSIS.template.in says which).
list(PREPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Ferrow)
set(CPACK_PACKAGE_FILE_NAME ferrow-${PROJECT_VERSION}-win64)
set(CPACK_NSIS_PACKAGE_NAME "Ferrow ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Ferrow ${PROJECT_VERSION}")
# The shortcuts start each program through the launcher, in the user's own folder, with the
# program's own icon; the uninstall entry shows FerrowServer's.
set(_links "")
set(_unlinks "")
foreach(program FerrowServer Basewright)
    string(APPEND _links "  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\${program}.lnk\" \"$INSTDIR\\ferrow-start.exe\" \"${program}\" \"$INSTDIR\\${program}.exe\" 0\n")
    string(APPEND _unlinks "  Delete \"$SMPROGRAMS\\$MUI_TEMP\\${program}.lnk\"\n")
endforeach()
set(CPACK_NSIS_CREATE_ICONS_EXTRA "${_links}")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "${_unlinks}")
set(CPACK_NSIS_INSTALLED_ICON_NAME FerrowServer.exe)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/ferrow.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/packaging/windows/ferrow.ico)
# The installer writes under Program Files, which needs elevation; the programs themselves do not.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

# What the installation does beyond copying, and the uninstallation undoes (CPack takes one text
# each, reaching the script as written here):
# - the first client must not meet Windows' firewall: an inbound rule for the server's program
#   (nsExec keeps netsh's console out of sight);
# - two opt-in choices: ferrowd as a service (manual start) working in ProgramData\Ferrow\ferrowd
#   (taken from the environment: NSIS has no constant for it, and $APPDATA would be the
#   installing user's own in a per-user context),
#   and FerrowServer started at logon, connected (--connect), through the launcher like the Start
#   menu's shortcut, so that it works in the user's own folder and not in the install folder,
#   which is not the user's to write. The installer asks; /SERVICE and /AUTOSTART on its command
#   line answer "yes" without asking, so that an administrator can choose them in a silent (/S)
#   installation, where every question is otherwise answered "no".
# - the service's folder is the administrators' and the service's alone: ProgramData lets every
#   user create files in new folders, and there a Settings.ini of theirs would send the service's
#   database login to their host, a link would turn the journal's writes on files of their choice.
#   So the folder is owned by Administrators, inherits nothing and grants SYSTEM and
#   Administrators full control, then, once the service (and with it its virtual account)
#   exists, NT SERVICE\ferrowd the right to change files; the installer writes the program's
#   default Settings.ini there itself unless one is kept from before.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="FerrowServer" dir=in action=allow program="$INSTDIR\FerrowServer.exe" enable=yes profile=any'
  ReadEnvStr $R2 ProgramData
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 '/SERVICE' $R1
  IfErrors 0 ferrow_service
  MessageBox MB_YESNO|MB_ICONQUESTION 'Зарегистрировать ferrowd как службу Windows (запуск вручную, рабочая папка $R2\Ferrow\ferrowd)?' /SD IDNO IDNO ferrow_no_service
  ferrow_service:
    CreateDirectory '$R2\Ferrow\ferrowd'
    nsExec::ExecToLog 'icacls "$R2\Ferrow\ferrowd" /setowner *S-1-5-32-544'
    nsExec::ExecToLog 'icacls "$R2\Ferrow\ferrowd" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
    SetOutPath '$R2\Ferrow\ferrowd'
    ExecWait '"$INSTDIR\ferrowd.exe" --install-service'
    nsExec::ExecToLog 'icacls "$R2\Ferrow\ferrowd" /grant:r "NT SERVICE\ferrowd:(OI)(CI)M"'
    IfFileExists '$R2\Ferrow\ferrowd\Settings.ini' ferrow_settings_kept
      FileOpen $R3 '$R2\Ferrow\ferrowd\Settings.ini' w
      FileWrite $R3 '[TCP_IP]$\r$\nIP=127.0.0.1$\r$\n[TCP_PORT]$\r$\nPort=7$\r$\n[BASE]$\r$\nNameDataBase=postgres$\r$\nAddressBase=localhost$\r$\nPortBase=5432$\r$\n'
      FileClose $R3
    ferrow_settings_kept:
    SetOutPath '$INSTDIR'
  ferrow_no_service:
  ClearErrors
  ${GetOptions} $R0 '/AUTOSTART' $R1
  IfErrors 0 ferrow_autostart
  MessageBox MB_YESNO|MB_ICONQUESTION 'Запускать FerrowServer при входе в систему с подключением к базе (--connect)?' /SD IDNO IDNO ferrow_no_autostart
  ferrow_autostart:
    CreateShortCut '$SMSTARTUP\FerrowServer.lnk' '$INSTDIR\ferrow-start.exe' 'FerrowServer --connect' '$INSTDIR\FerrowServer.exe' 0
  ferrow_no_autostart:
]=])
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="FerrowServer" program="$INSTDIR\FerrowServer.exe"'
  ExecWait '"$SYSDIR\sc.exe" stop ferrowd'
  ExecWait '"$INSTDIR\ferrowd.exe" --remove-service'
  Delete '$SMSTARTUP\FerrowServer.lnk'
  DetailPrint 'Папки пользователей остаются: %LOCALAPPDATA%\FerrowServer, %LOCALAPPDATA%\Basewright'
]=])
