# The record store: PostgreSQL through libpq, loaded at run time (only its header is needed to
# build), behind one serialising thread. No Qt.
find_path(FERROW_LIBPQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql pgsql REQUIRED)

add_library(ferrow_store STATIC
    DataModuleDataBase.cpp DataModuleDataBase.h
    PgConnection.cpp PgConnection.h
    PgLibrary.cpp PgLibrary.h
    PgResult.cpp PgResult.h
    ShortDateParser.cpp ShortDateParser.h
    StoreExecutor.cpp StoreExecutor.h
    RecordKeys.h)
target_include_directories(ferrow_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${FERROW_LIBPQ_INCLUDE_DIR})
target_link_libraries(ferrow_store PUBLIC ferrow_common_core Threads::Threads ${CMAKE_DL_LIBS})
if(WIN32)
    target_link_libraries(ferrow_store PUBLIC ws2_32)
endif()
