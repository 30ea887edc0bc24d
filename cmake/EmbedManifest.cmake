# The Windows resources of a program, in one resource script: the application manifest
# (asInvoker, PerMonitorV2; MSVC's linker would take the .manifest itself, MinGW's takes it as
# resource 1 of type 24), the About window's logo as its icon (packaging/windows/ferrow.ico,
# rendered by ferrow-icons) and VERSIONINFO with a Russian description. One script, because
# two resource objects in one MinGW link do not merge into one resource directory.
function(ferrow_embed_manifest target manifest description)
    if(NOT WIN32)
        return()
    endif()
    if(MSVC)
        target_sources(${target} PRIVATE ${manifest})
        set(FERROW_RC_MANIFEST_LINE "")
    else()
        set(FERROW_RC_MANIFEST_LINE "1 24 \"${manifest}\"")
    endif()
    set(FERROW_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/ferrow.ico)
    set(FERROW_RC_DESCRIPTION "${description}")
    set(FERROW_RC_NAME ${target})
    set(FERROW_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
    set(FERROW_RC_VERSION "${PROJECT_VERSION}")
    set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/Program.rc.in ${_rc} @ONLY)
    target_sources(${target} PRIVATE ${_rc})
    set_property(SOURCE ${_rc} APPEND PROPERTY OBJECT_DEPENDS ${manifest} ${FERROW_RC_ICON})
endfunction()
