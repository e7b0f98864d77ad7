# The relay client against the real relay server on 127.0.0.1 (and the Transport contract).
if(TARGET corvane_sync AND TARGET corvane_relay_core)
  corvane_test(NAME sync_relay_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/relay_contract_test.cpp
    LIBS corvane_sync corvane_relay_testing)
  target_include_directories(sync_relay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
