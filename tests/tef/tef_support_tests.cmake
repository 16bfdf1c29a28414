# Tests of the token, HTTP client and date helpers. Included from tests/tef/CMakeLists.txt.
add_executable(tef_support_tests
  ${CMAKE_CURRENT_LIST_DIR}/JwtTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RestClientTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransactionDatesTest.cpp
)
target_link_libraries(tef_support_tests PRIVATE tef_support nlohmann_json::nlohmann_json
  GTest::gtest_main)
target_compile_definitions(tef_support_tests PRIVATE KELVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_include_directories(tef_support_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(tef_support_tests DISCOVERY_TIMEOUT 60)


# The Python tools (mock back end, token maker, POS client) on the system interpreter.
add_test(NAME tef_tools COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_tools.py)
set_tests_properties(tef_tools PROPERTIES TIMEOUT 180)
