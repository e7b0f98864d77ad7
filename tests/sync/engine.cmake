# Sync engine and shared-folder transport tests.
if(TARGET corvane_sync AND TARGET corvane_store)
  pkg_check_modules(ENGINE_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  corvane_test(NAME sync_engine_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_convergence_test.cpp
    LIBS corvane_sync corvane_store PkgConfig::ENGINE_TEST_SQLITE)
  corvane_test(NAME sync_folder_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_test.cpp
    LIBS corvane_sync corvane_store)
endif()
