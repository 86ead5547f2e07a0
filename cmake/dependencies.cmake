# Every dependency comes from the system's package manager; SQLite falls back
# to the pinned amalgamation that scripts/bootstrap fetches into .deps/.

# macOS: Homebrew. Keg-only formulae (openssl@3, sqlite, curl) stay out of
# its prefix, so the prefix and each formula's own go on the search path,
# where find_package, find_library, find_path and pkg-config all look.
if(APPLE)
  find_program(BREW brew HINTS /opt/homebrew/bin /usr/local/bin)
  if(NOT BREW)
    message(FATAL_ERROR "Homebrew is missing: run scripts/bootstrap")
  endif()
  set(formulae boost openssl@3 curl sqlite libsodium re2 utf8proc zstd snowball fmt nlohmann-json googletest)
  execute_process(COMMAND ${BREW} --prefix OUTPUT_VARIABLE brew_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${BREW} --prefix ${formulae} OUTPUT_VARIABLE formula_prefixes
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" formula_prefixes "${formula_prefixes}")
  list(PREPEND CMAKE_PREFIX_PATH ${brew_prefix} ${formula_prefixes})
  set(OPENSSL_ROOT_DIR ${brew_prefix}/opt/openssl@3)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(APPLE)
  # Homebrew carries the current Boost, not Debian's 1.81.
  find_package(Boost 1.81.0 CONFIG REQUIRED)
else()
  find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
endif()
# libcurl is opened when the daemon first needs it (src/net/http_client.cpp),
# not linked: only its headers are needed to build, and on macOS the path of
# the library found here (Homebrew's) to open.
find_path(KELVO_CURL_INCLUDE curl/curl.h REQUIRED)
if(APPLE)
  find_library(KELVO_CURL_DYLIB NAMES curl.4 REQUIRED)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(zstd QUIET)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_library(STEMMER_LIB stemmer REQUIRED)
find_path(STEMMER_INCLUDE libstemmer.h PATH_SUFFIXES libstemmer REQUIRED)

pkg_check_modules(SYSTEM_SQLITE QUIET sqlite3>=3.43)
if(SYSTEM_SQLITE_FOUND)
  pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  add_library(kelvo_sqlite INTERFACE)
  target_link_libraries(kelvo_sqlite INTERFACE PkgConfig::SQLITE)
else()
  set(KELVO_SQLITE_DIR ${CMAKE_SOURCE_DIR}/.deps/sqlite)
  if(NOT EXISTS ${KELVO_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "SQLite >= 3.43 is missing: run scripts/bootstrap")
  endif()
  add_library(kelvo_sqlite STATIC ${KELVO_SQLITE_DIR}/sqlite3.c)
  target_include_directories(kelvo_sqlite SYSTEM PUBLIC ${KELVO_SQLITE_DIR})
  target_compile_definitions(kelvo_sqlite PUBLIC
    SQLITE_ENABLE_FTS5 SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
    SQLITE_OMIT_LOAD_EXTENSION)
  # The amalgamation is large; debug info and sanitizers only slow it down.
  target_compile_options(kelvo_sqlite PRIVATE -O2 -g0 -w -fno-sanitize=all)
  target_link_libraries(kelvo_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
