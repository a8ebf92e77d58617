/*
 * Turns path macros given by the build into functions returning string literals, which stay valid
 * for the whole run. Each definition exists only when its macro does, while the header declares
 * them all, so using a path the build did not pass fails at link time.
 */
#include "support/test_paths.hpp"

// The build passes each path as ORVIK_PATH_<NAME>; a program that links only some of the tests'
// support (the bench) gets only the paths it uses.
namespace orvik::testing::paths {

#ifdef ORVIK_PATH_ARCHIVE_EXE
const char* archive_exe() { return ORVIK_PATH_ARCHIVE_EXE; }
#endif
#ifdef ORVIK_PATH_CMD_EXE
const char* cmd_exe() { return ORVIK_PATH_CMD_EXE; }
#endif
#ifdef ORVIK_PATH_LOCKFIX_EXE
const char* lockfix_exe() { return ORVIK_PATH_LOCKFIX_EXE; }
#endif
#ifdef ORVIK_PATH_SYNC_SERVER_EXE
const char* sync_server_exe() { return ORVIK_PATH_SYNC_SERVER_EXE; }
#endif
#ifdef ORVIK_PATH_OCR_EXE
const char* ocr_exe() { return ORVIK_PATH_OCR_EXE; }
#endif
#ifdef ORVIK_PATH_TEST_DATA_DIR
// The header's macros expand to calls, not literals, so ORVIK_TEST_DATA_DIR cannot be joined to an
// adjacent "/name" literal; build a std::string or filesystem path from it first.
const char* test_data_dir() { return ORVIK_PATH_TEST_DATA_DIR; }
#endif
#ifdef ORVIK_PATH_CONVERT
const char* convert_exe() { return ORVIK_PATH_CONVERT; }
#endif
#ifdef ORVIK_PATH_TEST_FONT
const char* test_font() { return ORVIK_PATH_TEST_FONT; }
#endif
#ifdef ORVIK_PATH_SIGN_EXE
const char* sign_exe() { return ORVIK_PATH_SIGN_EXE; }
#endif
#ifdef ORVIK_PATH_DEFAULT_TESSDATA
const char* default_tessdata() { return ORVIK_PATH_DEFAULT_TESSDATA; }
#endif
#ifdef ORVIK_PATH_DBUS_DAEMON
const char* dbus_daemon_exe() { return ORVIK_PATH_DBUS_DAEMON; }
#endif
#ifdef ORVIK_PATH_DESKTOP_FILE_VALIDATE
const char* desktop_file_validate_exe() { return ORVIK_PATH_DESKTOP_FILE_VALIDATE; }
#endif
#ifdef ORVIK_PATH_CMAKE
const char* cmake_exe() { return ORVIK_PATH_CMAKE; }
#endif
#ifdef ORVIK_PATH_BUILD_DIR
const char* build_dir() { return ORVIK_PATH_BUILD_DIR; }
#endif

}  // namespace orvik::testing::paths
