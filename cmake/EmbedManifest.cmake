# Embeds an application manifest (asInvoker, PerMonitorV2) into a Windows program. MSVC's linker
# takes the .manifest source itself; MinGW's does not, so there it goes in as resource 1 of type
# 24 (RT_MANIFEST) through a one-line resource script.
function(ferrow_embed_manifest target manifest)
    if(MSVC)
        target_sources(${target} PRIVATE ${manifest})
    elseif(WIN32)
        set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc)
        file(WRITE ${_rc} "1 24 \"${manifest}\"\n")
        target_sources(${target} PRIVATE ${_rc})
        set_property(SOURCE ${_rc} APPEND PROPERTY OBJECT_DEPENDS ${manifest})
    endif()
endfunction()
