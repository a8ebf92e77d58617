// The import commands for text files, documents and folders, scripted through orvik-cmd as the
// editor's inserts and the folder import use them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/cmd_runner.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::run_cmd_script;
using testing::TempDir;
using testing::write_bytes;

// The first test sends one script through orvik-cmd and compares the complete list of answers,
// covering text decoding, folder scans, argument errors and the small logging and debug commands.
// The second works with a real LibreOffice: it makes its documents, starts an office process as
// the user's own, runs four conversions in parallel and then checks that the user's processes
// survived and the conversions left nothing behind. It needs soffice and python3 on the path.
// Everything written lies under a temporary home for each test.
Json import_commands_err(const std::string& text) { return Json{{"err", text}}; }
Json import_commands_ok(Json value) { return Json{{"ok", std::move(value)}}; }

std::string command(const std::string& name, const Json& args) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

TEST(ImportCommands, TextFilesFoldersLogAndHooks) {
  TempDir home;
  auto files = home / "files";
  write_bytes(files / "utf8.md", "# Заметка\nüber");
  // Eight bytes: the two of the byte order mark and three letters of two bytes each. The expected
  // answer has three letters, so the mark is not part of the text.
  write_bytes(files / "utf16.txt", std::string("\xFF\xFE\x1F\x04\x40\x04\x38\x04", 8));
  // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
  // and the next letter, e, is one. This file and the Cyrillic one use one byte per letter and
  // carry no mark, so the encoding has to be told from the bytes themselves.
  write_bytes(files / "western.txt", "Cr\xE8me br\xFBl\xE9" "e et caf\xE9 pour le d\xEEner de No\xEBl.");
  write_bytes(files / "cyrillic.txt",
              "\xdd\xf2\xee \xef\xf0\xee\xf1\xf2\xee\xe9 \xf2\xe5\xea\xf1\xf2 \xed\xe0 \xf0\xf3\xf1\xf1\xea\xee\xec "
              "\xff\xe7\xfb\xea\xe5, \xea\xee\xf2\xee\xf0\xfb\xe9 \xe4\xee\xeb\xe6\xe5\xed \xe1\xfb\xf2\xfc "
              "\xf0\xe0\xf1\xef\xee\xe7\xed\xe0\xed \xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xee.");
  // 4 * 1024 * 1024 is 4194304, so this file is one byte over the limit.
  write_bytes(files / "large.txt", std::string(4194305, 'x'));

  auto tree = home / "Import";
  // The names mix capitals, an extension in capitals, a lock file, a hidden file and a type the
  // import does not take. The listing below sorts without regard to case: A.md, a10.txt, b.md,
  // linked.md, Notes.PDF.
  for (const char* name : {"b.md", "A.md", "a10.txt", "~$Draft.docx", "Notes.PDF", ".DS_Store", "tool.exe"}) {
    write_bytes(tree / name, "x");
  }
  write_bytes(tree / "Sub" / "deep.odt", "x");
  // Neither scan lists this file: the deep one does not enter hidden folders.
  write_bytes(tree / ".hidden" / "secret.md", "x");
  // A link to a folder is not followed, otherwise the deep scan would list the text files above a
  // second time. A link to a file, as in the next line, is listed like a file.
  std::filesystem::create_directory_symlink(files, tree / "link-to-folder");
  std::filesystem::create_symlink(files / "utf8.md", tree / "linked.md");

  std::string path = (files / "missing.txt").string();
  // ORVIK_SOFFICE names a program that does not exist, so doc_to_html reports LibreOffice as
  // missing even on a machine that has it. letter.docx is never written, yet the answer is about
  // LibreOffice, so that check comes before the file is looked at. No line opens a vault, which is
  // why enex_open is refused at the end.
  auto out = run_cmd_script(
      home,
      {
          command("file_read_text", {{"path", (files / "utf8.md").string()}}),
          command("file_read_text", {{"path", (files / "utf16.txt").string()}}),
          command("file_read_text", {{"path", (files / "western.txt").string()}}),
          command("file_read_text", {{"path", (files / "cyrillic.txt").string()}}),
          command("file_read_text", {{"path", (files / "large.txt").string()}}),
          command("file_read_text", {{"path", files.string()}}),
          command("file_read_text", {{"path", path}}),
          command("file_read_text", Json::object()),
          command("folder_scan", {{"paths", {tree.string(), (files / "utf8.md").string(), path}}, {"deep", false}}),
          command("folder_scan", {{"paths", {tree.string()}}, {"deep", true}}),
          command("folder_scan", {{"paths", {tree.string()}}, {"deep", "yes"}}),
          command("log_ui", {{"line", "folder import: 4 notes"}}),
          command("doc_to_markdown", {{"path", "/nowhere.docx"}}),
          command("doc_to_html", {{"path", (files / "letter.docx").string()}}),
          command("enex_autotest", Json::object()),
          command("enex_autotest_done", {{"report", {{"ok", true}, {"ms", 5}}}}),
          command("enex_autotest_done", Json::object()),
          command("debug_open_note", Json::object()),
          command("debug_insert_file", Json::object()),
          command("debug_folder_mode", Json::object()),
          command("enex_open", {{"path", (files / "x.enex").string()}}),
      },
      {"ORVIK_SOFFICE=" + (home / "no-such-soffice").string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto t = [&](const char* name) { return (tree / name).string(); };
  // One comparison for the whole script: an answer too many, too few or out of place fails it. In
  // the first scan the missing path gives no error and is not counted, as skipped is 2 with and
  // without it. Both scans report one subfolder, but only the deep one lists the file inside it.
  EXPECT_EQ(out.lines,
            (std::vector<Json>{
                import_commands_ok("# Заметка\nüber"),
                import_commands_ok("При"),
                import_commands_ok("Crème brûlée et café pour le dîner de Noël."),
                import_commands_ok("Это простой текст на русском языке, который должен быть распознан правильно."),
                import_commands_err((files / "large.txt").string() + ": larger than 4 MB"),
                import_commands_err(files.string() + ": not a file"),
                import_commands_err(path + ": No such file or directory (os error 2)"),
                import_commands_err("invalid args `path` for command `file_read_text`: command file_read_text missing required key path"),
                import_commands_ok({{"folders", {"Import"}},
                    {"files", {t("A.md"), t("a10.txt"), t("b.md"), t("linked.md"), t("Notes.PDF"),
                               (files / "utf8.md").string()}},
                    {"skipped", 2},
                    {"subdirs", 1},
                    {"capped", false}}),
                import_commands_ok({{"folders", {"Import"}},
                    {"files", {t("A.md"), t("a10.txt"), t("b.md"), t("linked.md"), t("Notes.PDF"),
                               (tree / "Sub" / "deep.odt").string()}},
                    {"skipped", 2},
                    {"subdirs", 1},
                    {"capped", false}}),
                import_commands_err("invalid args `deep` for command `folder_scan`: invalid type: string \"yes\", expected a boolean"),
                import_commands_ok(nullptr),
                import_commands_err("this system reads documents through doc_to_html"),
                import_commands_err("documents need LibreOffice, which is not installed (Debian package libreoffice-writer-nogui)"),
                import_commands_ok(Json::array()),
                import_commands_ok(nullptr),
                import_commands_err("invalid args `report` for command `enex_autotest_done`: command enex_autotest_done missing required key "
                    "report"),
                import_commands_ok(nullptr),
                import_commands_ok(nullptr),
                import_commands_ok(nullptr),
                import_commands_err("no vault is open"),
            }));
  // log_ui answers null; its effect is this line on standard error, with the [ui] prefix.
  EXPECT_NE(out.err.find("[ui] folder import: 4 notes\n"), std::string::npos) << out.err;
}

// Starts a LibreOffice as a user would have it open, with the default profile of `home`, in a
// process group of its own so that the test can end it.
pid_t start_users_libreoffice(const TempDir& home) {
  // A failed fork returns -1 to the caller, which has to check for it before using the value as a
  // process group.
  pid_t pid = ::fork();
  // The child makes itself leader of a new group, so its pid is also the group's id. If soffice
  // cannot be started it leaves through _exit, since returning would run the rest of the test a
  // second time and clean up the parent's temporary folder.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", home.path().c_str(), 1);
    // The profile's path on the command line is also the mark by which the test later finds these
    // processes.
    std::string profile = "-env:UserInstallation=file://" + (home / ".config" / "libreoffice" / "4").string();
    ::execlp("soffice", "soffice", "--headless", "--norestore", profile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A small .odt package: the stored mimetype first, then the content and its manifest.
void write_odt(const std::filesystem::path& file, const std::string& paragraph) {
  // An entry given as a ZipInfo keeps that object's own compression, which is stored by default,
  // while the other two are deflated. The paragraph goes into the XML as it is, so it must not
  // contain < or &.
  const std::string script = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
z.writestr('content.xml', '<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3"><office:body><office:text><text:p>' + sys.argv[2] + '</text:p></office:text></office:body></office:document-content>', zipfile.ZIP_DEFLATED)
z.writestr('META-INF/manifest.xml', '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>', zipfile.ZIP_DEFLATED)
z.close()
)";
  // File and paragraph travel as arguments, so neither needs quoting inside the script. A failed
  // assertion here ends only this helper, and the calling test goes on.
  auto made = run_child_with_timeout({"python3", "-c", script, file.string(), paragraph});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
}

TEST(ImportCommands, DocumentsConvertWithoutDisturbingTheUsersLibreOffice) {
  TempDir home;
  auto docs = home / "docs";
  write_bytes(docs / "memo.rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0 Memo from RTF\\par}");
  write_odt(docs / "report.odt", "Report from ODT");
  // The .doc is made from an RTF by LibreOffice itself, in the profile the user's LibreOffice will
  // use: a first start in a new profile restarts the office process, which this test must not
  // mistake for a disturbance.
  write_bytes(home / "seed" / "legacy.rtf", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0 Legacy from DOC\\par}");
  auto made = run_child_with_timeout({"soffice", "--headless", "--norestore",
                                      "-env:UserInstallation=file://" + (home / ".config" / "libreoffice" / "4").string(), "--convert-to",
                                      "doc", "--outdir", docs.string(), (home / "seed" / "legacy.rtf").string()},
                                     ChildOptions{.limit = 600s, .own_process_group = true});
  // The exit code is not consulted: the document on disk is the proof that the conversion worked.
  ASSERT_TRUE(made && std::filesystem::exists(docs / "legacy.doc")) << (made ? made->err : made.error());

  // Started only after the conversion above has ended, because a profile serves one running
  // LibreOffice at a time and both use the same one.
  pid_t users = start_users_libreoffice(home);
  // Must come before the guard below: with -1 or 0 as leader, its kill would reach process 1 or
  // the test's own group.
  ASSERT_GT(users, 0);
  // Ended with its group however the test ends, so a failed assertion leaves no office running.
  struct EndGroup {
    pid_t leader;
    // The negative pid signals the whole group, so the launcher and the office it started both
    // end, and waitpid then collects the leader. Declared after home, the guard is destroyed
    // first, and the office is gone before its profile folder is.
    ~EndGroup() {
      ::kill(-leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
    }
  } end_users{users};
  // Its office process (soffice.bin, started by the launcher, which may come and go).
  std::string users_profile = (home / ".config" / "libreoffice" / "4").string();
  // A process counts when it names both the user's profile and soffice.bin. The profile alone
  // would also match the launcher, and soffice.bin alone any other office on the machine.
  auto users_office = [&] {
    std::vector<pid_t> office;
    for (pid_t pid : testing::processes_naming(users_profile)) {
      auto named = testing::processes_naming("soffice.bin");
      if (std::find(named.begin(), named.end(), pid) != named.end()) office.push_back(pid);
    }
    return office;
  };
  // A start of LibreOffice takes a minute and more on a loaded two-core machine.
  const auto started_by = std::chrono::steady_clock::now() + 300s;
  while (users_office().empty() && std::chrono::steady_clock::now() < started_by) std::this_thread::sleep_for(50ms);
  // Asked once more because the loop also ends when its time is up. These pids are the ones that
  // must still be alive at the end.
  auto users_processes = users_office();
  ASSERT_FALSE(users_processes.empty());

  // Never written, so one of the four conversions has to fail while the other three succeed.
  std::string missing = (docs / "gone.docx").string();
  // Four conversions at once: on two cores each may take minutes, so the runner has the product's
  // limit for one conversion and more.
  auto out = run_cmd_script(home, {Json{{"parallel",
                                         {Json{{"cmd", "doc_to_html"}, {"args", {{"path", (docs / "memo.rtf").string()}}}},
                                          Json{{"cmd", "doc_to_html"}, {"args", {{"path", (docs / "legacy.doc").string()}}}},
                                          Json{{"cmd", "doc_to_html"}, {"args", {{"path", (docs / "report.odt").string()}}}},
                                          Json{{"cmd", "doc_to_html"}, {"args", {{"path", missing}}}}}}}
                                       .dump()},
                            {}, ORVIK_CMD_EXE, 900s);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The one parallel line yields four answers, in the order of its commands and not of their
  // completion.
  ASSERT_EQ(out.lines.size(), 4u) << out.err;
  const char* texts[] = {"Memo from RTF", "Legacy from DOC", "Report from ODT"};
  // The texts stand in the order of the first three commands; the fourth is the missing file.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(out.lines[i].contains("ok")) << out.lines[i].dump();
    // Looks for the text and the html tag only, as the rest of the markup is LibreOffice's own.
    std::string html = out.lines[i]["ok"].get<std::string>();
    EXPECT_NE(html.find(texts[i]), std::string::npos) << html;
    EXPECT_NE(html.find("<html"), std::string::npos);
  }
  ASSERT_TRUE(out.lines[3].contains("err")) << out.lines[3].dump();
  std::string error = out.lines[3]["err"].get<std::string>();
  // The message begins with the path, so in a folder import it is clear which document failed.
  EXPECT_TRUE(error.starts_with(missing + ": the document could not be read (")) << error;
  EXPECT_NE(error.find("Error"), std::string::npos) << error;  // LibreOffice's own complaint
  // Warnings that LibreOffice prints beside its error must not reach the message.
  EXPECT_EQ(error.find("Warning: "), std::string::npos) << error;

  // Nothing of the conversions is left; the user's LibreOffice still runs.
  auto convert_root = home / "cache" / "biz.orvik.archive" / "tmp";
  // is_empty throws when the path does not exist, so the folder itself has to remain and only its
  // contents be gone.
  EXPECT_TRUE(std::filesystem::is_empty(convert_root));
  EXPECT_TRUE(testing::none_naming_within(convert_root.string()));
  // The same pids are checked, so an office that was ended and started again would not pass.
  for (pid_t pid : users_processes) EXPECT_TRUE(testing::process_alive(pid)) << pid;
}

}  // namespace
}  // namespace orvik
