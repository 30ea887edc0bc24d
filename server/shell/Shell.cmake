# FerrowServer's windows and data modules as a library that the tests link, and the executable.
set(_shell ${CMAKE_CURRENT_LIST_DIR})
add_library(ferrow_shell STATIC
    ${_shell}/Globals.cpp ${_shell}/Globals.h
    ${_shell}/ServerApplication.cpp ${_shell}/ServerApplication.h
    ${_shell}/Main.cpp ${_shell}/Main.h
    ${_shell}/UnitThemes.cpp ${_shell}/UnitThemes.h
    ${_shell}/StyleBook.cpp ${_shell}/StyleBook.h
    ${_shell}/SheetOnShow.cpp ${_shell}/SheetOnShow.h
    ${_shell}/LogHandOff.cpp ${_shell}/LogHandOff.h
    ${_shell}/LogView.cpp ${_shell}/LogView.h
    ${_shell}/StoreStatusLabel.cpp ${_shell}/StoreStatusLabel.h
    ${_shell}/CharFilterValidator.cpp ${_shell}/CharFilterValidator.h
    ${_shell}/DataModuleServerAction.cpp ${_shell}/DataModuleServerAction.h
    ${_shell}/DataModuleImage.cpp ${_shell}/DataModuleImage.h
    ${_shell}/Net.cpp ${_shell}/Net.h
    ${_shell}/Base.cpp ${_shell}/Base.h
    ${_shell}/About.cpp ${_shell}/About.h)
set_target_properties(ferrow_shell PROPERTIES AUTOMOC ON)
target_include_directories(ferrow_shell PUBLIC ${_shell})
target_link_libraries(ferrow_shell PUBLIC ferrow_common_gui ferrow_listener ferrow_store ferrow_settings ferrow_unattended
                      Qt6::Widgets)

add_executable(FerrowServer WIN32 ${_shell}/main.cpp)
target_link_libraries(FerrowServer PRIVATE ferrow_shell)
# asInvoker (no elevation) and per-monitor DPI awareness.
include(${PROJECT_SOURCE_DIR}/cmake/EmbedManifest.cmake)
ferrow_embed_manifest(FerrowServer ${_shell}/FerrowServer.manifest "Ferrow: сервер приёма записей")
