# Token, HTTP client and date helpers of the TEF routes. Included from src/tef/CMakeLists.txt.
add_library(tef_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Jwt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RestClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransactionDates.cpp
)
target_include_directories(tef_support PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tef_support
  PUBLIC platform
  PRIVATE OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
)
