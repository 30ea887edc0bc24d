# The settings file core: Settings.ini and the profile-file text rules beneath it, without Qt.
add_library(ferrow_settings STATIC
    ${CMAKE_CURRENT_LIST_DIR}/IniProfile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IniProfile.h
    ${CMAKE_CURRENT_LIST_DIR}/UnitINIFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UnitINIFile.h)
target_include_directories(ferrow_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ferrow_settings PUBLIC ferrow_common_core)
