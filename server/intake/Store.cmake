# The record store: PostgreSQL through libpq, loaded at run time (only its header is needed to
# build), behind one serialising thread. No Qt.
find_path(FERROW_LIBPQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql pgsql REQUIRED)

# The record journal: durable segment files, the batch ledger and the set-aside file. No libpq.
add_library(ferrow_journal STATIC
    journal/BatchLedger.cpp journal/BatchLedger.h
    journal/Crc32c.cpp journal/Crc32c.h
    journal/FirstRecordRule.cpp journal/FirstRecordRule.h
    journal/JournalFrame.cpp journal/JournalFrame.h
    journal/RecordJournal.cpp journal/RecordJournal.h
    journal/SetAsideFile.cpp journal/SetAsideFile.h
    journal/SetAsideRetry.cpp journal/SetAsideRetry.h)
target_include_directories(ferrow_journal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/journal ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ferrow_journal PUBLIC ferrow_common_core Threads::Threads)

add_library(ferrow_store STATIC
    BatchWriter.cpp BatchWriter.h
    DurableDrain.cpp DurableDrain.h
    StoreStatus.h
    TableColumns.cpp TableColumns.h
    DataModuleDataBase.cpp DataModuleDataBase.h
    PgConnection.cpp PgConnection.h
    PgLibrary.cpp PgLibrary.h
    PgResult.cpp PgResult.h
    ShortDateParser.cpp ShortDateParser.h
    StoreExecutor.cpp StoreExecutor.h
    RecordKeys.h)
target_include_directories(ferrow_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${FERROW_LIBPQ_INCLUDE_DIR})
target_link_libraries(ferrow_store PUBLIC ferrow_journal ferrow_common_core Threads::Threads ${CMAKE_DL_LIBS})
if(WIN32)
    target_link_libraries(ferrow_store PUBLIC ws2_32)
endif()
