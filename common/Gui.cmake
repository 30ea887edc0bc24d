# The Qt Widgets pieces both programs share: the one seam for modal boxes and choosers, the
# error guard, the link opener, the About window's design and Qt's own texts in Russian.
add_library(ferrow_common_gui STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Dialogs.cpp ${CMAKE_CURRENT_LIST_DIR}/Dialogs.h
    ${CMAKE_CURRENT_LIST_DIR}/ErrorGuard.h
    ${CMAKE_CURRENT_LIST_DIR}/UnitOpenURLinBrowers.cpp ${CMAKE_CURRENT_LIST_DIR}/UnitOpenURLinBrowers.h
    ${CMAKE_CURRENT_LIST_DIR}/AboutForm.cpp ${CMAKE_CURRENT_LIST_DIR}/AboutForm.h
    ${CMAKE_CURRENT_LIST_DIR}/Logo.cpp ${CMAKE_CURRENT_LIST_DIR}/Logo.h
    ${CMAKE_CURRENT_LIST_DIR}/QtTranslation.cpp ${CMAKE_CURRENT_LIST_DIR}/QtTranslation.h)
set_target_properties(ferrow_common_gui PROPERTIES AUTOMOC ON)
target_include_directories(ferrow_common_gui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ferrow_common_gui PUBLIC ferrow_common_core Qt6::Widgets)
