# SQLite comes from the amalgamation carried by the npm package better-sqlite3 (installed by
# scripts/install-deps). The index needs FTS5 with contentless_delete (3.43 or later); Debian's
# system library is older. It is compiled static with hidden symbols, because the web view loads the
# system libsqlite3 into the same process and the two must not bind to each other's functions.
set(ORVIK_SQLITE_DIR ${CMAKE_SOURCE_DIR}/node_modules/better-sqlite3/deps/sqlite3)
set(ORVIK_SQLITE_C_SHA256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(ORVIK_SQLITE_H_SHA256 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)

if(NOT EXISTS ${ORVIK_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${ORVIK_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite amalgamation not found in ${ORVIK_SQLITE_DIR}; run scripts/install-deps")
endif()
file(SHA256 ${ORVIK_SQLITE_DIR}/sqlite3.c _sqlite_c_sum)
file(SHA256 ${ORVIK_SQLITE_DIR}/sqlite3.h _sqlite_h_sum)
if(NOT _sqlite_c_sum STREQUAL ORVIK_SQLITE_C_SHA256 OR NOT _sqlite_h_sum STREQUAL ORVIK_SQLITE_H_SHA256)
  message(FATAL_ERROR "SQLite amalgamation in ${ORVIK_SQLITE_DIR} does not match its pinned checksum; refusing it")
endif()
file(STRINGS ${ORVIK_SQLITE_DIR}/sqlite3.h _sqlite_version_line REGEX "^#define SQLITE_VERSION_NUMBER ")
string(REGEX MATCH "[0-9]+" _sqlite_version_number "${_sqlite_version_line}")
if(NOT _sqlite_version_number OR _sqlite_version_number LESS 3043000)
  message(FATAL_ERROR "SQLite ${_sqlite_version_number} is too old: the index needs 3.43 or later (contentless_delete)")
endif()

add_library(orvik_sqlite3 STATIC ${ORVIK_SQLITE_DIR}/sqlite3.c)
target_include_directories(orvik_sqlite3 SYSTEM PUBLIC ${ORVIK_SQLITE_DIR})
set_target_properties(orvik_sqlite3 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_compile_options(orvik_sqlite3 PRIVATE -w)
target_compile_definitions(orvik_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED
  SQLITE_USE_URI=0)
target_link_libraries(orvik_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
