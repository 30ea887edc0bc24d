# Compiles Manual.hhp in WORK with CHMCMD into OUTPUT. chmcmd only warns about a page or picture
# that a page names but that is not there, and still writes a file: any warning fails here.
execute_process(COMMAND ${CHMCMD} Manual.hhp
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR output MATCHES "(Warning|Error|error|exception)")
    file(REMOVE ${WORK}/Manual.chm)
    message(FATAL_ERROR "chmcmd failed on the manual (exit ${result}):\n${output}")
endif()
file(RENAME ${WORK}/Manual.chm ${OUTPUT})
