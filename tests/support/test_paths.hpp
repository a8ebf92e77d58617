// Where the programs and data that the tests run live: the build's executables, the test data
// folder, ImageMagick's convert with a packaged font, Tesseract's language data and dbus-daemon.
//
// The absolute paths are compiled into test_paths.cpp alone. Every other test file then compiles to
// the same command line in any clone of the repository, so a clone in another folder (CI's) takes
// its objects from ccache instead of compiling them again.
#pragma once

namespace orvik::testing::paths {

const char* archive_exe();      // orvik-archive
const char* cmd_exe();          // orvik-cmd
const char* lockfix_exe();      // orvik-lockfix
const char* sync_server_exe();  // orvik-sync-server
const char* ocr_exe();          // tavlen-ocr
const char* test_data_dir();    // tests/data
const char* convert_exe();      // ImageMagick's convert
const char* test_font();        // DejaVuSans.ttf
const char* default_tessdata(); // Tesseract's language data
const char* sign_exe();         // orvik-sign
const char* dbus_daemon_exe();  // dbus-daemon, for a session bus of the test's own
const char* desktop_file_validate_exe();  // desktop-file-validate
const char* cmake_exe();        // the CMake that configured the build
const char* build_dir();        // the build folder

}  // namespace orvik::testing::paths

#define ORVIK_ARCHIVE_EXE (::orvik::testing::paths::archive_exe())
#define ORVIK_CMD_EXE (::orvik::testing::paths::cmd_exe())
#define ORVIK_LOCKFIX_EXE (::orvik::testing::paths::lockfix_exe())
#define ORVIK_SYNC_SERVER_EXE (::orvik::testing::paths::sync_server_exe())
#define TAVLEN_OCR_EXE (::orvik::testing::paths::ocr_exe())
#define ORVIK_TEST_DATA_DIR (::orvik::testing::paths::test_data_dir())
#define ORVIK_CONVERT (::orvik::testing::paths::convert_exe())
#define ORVIK_TEST_FONT (::orvik::testing::paths::test_font())
#define TAVLEN_DEFAULT_TESSDATA (::orvik::testing::paths::default_tessdata())
#define ORVIK_SIGN_EXE (::orvik::testing::paths::sign_exe())
#define ORVIK_DBUS_DAEMON (::orvik::testing::paths::dbus_daemon_exe())
#define ORVIK_DESKTOP_FILE_VALIDATE (::orvik::testing::paths::desktop_file_validate_exe())
#define ORVIK_CMAKE (::orvik::testing::paths::cmake_exe())
#define ORVIK_BUILD_DIR (::orvik::testing::paths::build_dir())
