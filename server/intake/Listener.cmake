# The wire protocol as pure code (framing, decoding, extraction) and the listener built on it.
add_library(ferrow_wire STATIC LineReader.cpp RecordAssembler.cpp UnitJSON.cpp)
target_include_directories(ferrow_wire PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(ferrow_listener STATIC DataModuleTCPServer.cpp IpWatch.cpp)
target_link_libraries(ferrow_listener PUBLIC ferrow_wire ferrow_common_core Threads::Threads)
# Asio without Boost; the definition is public so that tests and tools that use Asio beside the
# listener see the same configuration.
target_compile_definitions(ferrow_listener PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
    # Asio accepts through AcceptEx, which lives in mswsock.
    target_link_libraries(ferrow_listener PUBLIC ws2_32 mswsock)
endif()
