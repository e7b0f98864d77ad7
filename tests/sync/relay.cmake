# The relay client against the real relay server on 127.0.0.1: its own tests,
# the Transport contract, and two engines syncing through one account.
if(TARGET corvane_sync AND TARGET corvane_relay_core)
  set(RELAY_SYNC_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/relay_contract_test.cpp)
  set(RELAY_SYNC_TEST_LIBS corvane_sync corvane_relay_testing)
  if(TARGET corvane_store)
    list(APPEND RELAY_SYNC_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_engine_test.cpp)
    list(APPEND RELAY_SYNC_TEST_LIBS corvane_store)
  endif()
  corvane_test(NAME sync_relay_test SOURCES ${RELAY_SYNC_TEST_SOURCES} LIBS ${RELAY_SYNC_TEST_LIBS})
  target_include_directories(sync_relay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
