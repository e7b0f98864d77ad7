# Keys and sealing, record JSON forms, transport helpers and stored secrets.
# OpenSSL gives an independent HMAC to check ItemID against; libsecret lets the
# keychain test lock the keyring.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(CRYPTO_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
corvane_test(NAME sync_crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/record_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/record_helpers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
  LIBS corvane_sync corvane_wire OpenSSL::Crypto PkgConfig::CRYPTO_TEST_LIBSECRET)
