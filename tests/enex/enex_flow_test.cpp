// The ENEX import commands scripted through orvik-cmd on generated exports: batches and their
// sizes, the end, a file cut short, a failed open beside an open session, the notebook checks, and
// an attachment over the limit read with flat memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "support/cmd_runner.hpp"
#include "support/enex_writer.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::EnexNoteSpec;
using testing::EnexWriter;
using testing::TempDir;
using testing::write_bytes;

// A command has to be one line of the script. dump() without an indent writes no line breaks and
// escapes those inside texts, so any path or title can be passed.
std::string enex_flow_cmd(const std::string& name, const Json& args = Json::object()) {
  return Json{{"cmd", name}, {"args", args}}.dump();
}

// A small vault written by hand, with one plain notebook and two encrypted ones that are refused
// with different texts. The exports lie beside the vault in the same temporary folder.
struct EnexVault {
  EnexVault() {
    write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
    write_bytes(vault / "notebooks" / "nb-plain.json", R"({"id": "nb-plain", "name": "Plain"})");
    write_bytes(vault / "secure" / "nb-secure" / "notebook.json", R"({"id": "nb-secure"})");
    write_bytes(vault / "notebooks" / "nb-old.json",
                R"({"id": "nb-old", "name": "Old", "lock": {"public": "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE="}})");
  }

  // The answers of the lines after the vault's opening (events left out).
  std::vector<Json> run(const std::vector<std::string>& lines, const std::string& exe = ORVIK_CMD_EXE) {
    // The vault's opening goes in front of the given lines and its answer is taken off again at
    // the end, so answers[i] belongs to lines[i].
    std::vector<std::string> script = {enex_flow_cmd("vault_open", {{"path", vault.string()}})};
    script.insert(script.end(), lines.begin(), lines.end());
    auto out = testing::run_cmd_script(home, script, {}, exe);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    for (const auto& line : out.lines) {
      // Events can come between answers and would shift that numbering.
      if (!line.contains("event")) answers.push_back(line);
    }
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // only recorded here. Callers assert the size themselves before they index the answers.
    EXPECT_EQ(answers.size(), script.size()) << out.err;
    if (answers.empty()) return answers;
    EXPECT_TRUE(answers.front().contains("ok")) << answers.front().dump();
    answers.erase(answers.begin());
    return answers;
  }

  std::string write_export(const std::string& name, int notes) {
    EnexWriter writer(home / name);
    // Titles count from 0, so an export of 600 notes ends with "Note 599".
    for (int i = 0; i < notes; ++i) writer.note({.title = "Note " + std::to_string(i)});
    // The file must be complete before its path is handed out, since callers measure it or cut it
    // right away.
    writer.finish();
    return (home / name).string();
  }

  // Must stay declared before the vault's path, which is built from it; members are initialised in
  // the order of their declaration.
  TempDir home;
  fs::path vault = home / "vault";
};

// Meant for answers with "ok" only: the answer is const, and looking up a member it lacks is
// undefined.
std::vector<std::string> titles(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& note : answer["ok"]["notes"]) out.push_back(note["title"]);
  return out;
}

TEST(EnexFlow, BatchesSizesAndTheEnd) {
  EnexVault v;
  // The 600 notes are used up as 1, 20, 500 and 79: a max of 0 still gives one note, null gives
  // 20, and 1000 is held down to 500.
  const std::string path = v.write_export("many.enex", 600);
  const uint64_t total = fs::file_size(path);
  auto answers = v.run({
      enex_flow_cmd("enex_next"),
      enex_flow_cmd("enex_open", {{"path", path}}),
      enex_flow_cmd("enex_next", {{"max", 0}}),
      enex_flow_cmd("enex_next", {{"max", nullptr}}),
      enex_flow_cmd("enex_next", {{"max", 1000}, {"notebook", "nb-plain"}}),
      enex_flow_cmd("enex_next", {{"max", 1000}}),
      enex_flow_cmd("enex_next", {{"max", 1000}}),
      enex_flow_cmd("enex_next", {{"max", 1000}}),
      enex_flow_cmd("enex_next", {{"max", -1}}),
      enex_flow_cmd("enex_close"),
      enex_flow_cmd("enex_close"),
      enex_flow_cmd("enex_next"),
  });
  ASSERT_EQ(answers.size(), 12u);
  EXPECT_EQ(answers[0], Json({{"err", "ENEX is not open"}}));
  EXPECT_EQ(answers[1], Json({{"ok", {{"total", total}}}}));
  EXPECT_EQ(titles(answers[2]), std::vector<std::string>{"Note 0"});
  EXPECT_EQ(answers[2]["ok"]["done"], false);
  ASSERT_EQ(answers[3]["ok"]["notes"].size(), 20u);
  // Note 0 went out with the batch before, so these twenty are Note 1 to Note 20.
  EXPECT_EQ(answers[3]["ok"]["notes"][19]["title"], "Note 20");
  ASSERT_EQ(answers[4]["ok"]["notes"].size(), 500u);
  EXPECT_EQ(answers[4]["ok"]["notes"][499]["title"], "Note 520");
  EXPECT_EQ(answers[4]["ok"]["done"], false);
  EXPECT_LE(answers[4]["ok"]["pos"].get<uint64_t>(), total);
  // The batch that meets the end answers its notes with done.
  ASSERT_EQ(answers[5]["ok"]["notes"].size(), 79u);
  EXPECT_EQ(answers[5]["ok"]["done"], true);
  // Asking again after the end is no error: it gives an empty batch with pos at the file's size,
  // as often as it is repeated.
  EXPECT_EQ(answers[6]["ok"], Json({{"notes", Json::array()}, {"done", true}, {"pos", total}, {"total", total}}));
  EXPECT_EQ(answers[7]["ok"], answers[6]["ok"]);
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves the rest open. A negative max is refused, unlike 0.
  EXPECT_EQ(answers[8]["err"].get<std::string>().rfind("invalid args `max` for command `enex_next`", 0), 0u)
      << answers[8];
  EXPECT_EQ(answers[9], Json({{"ok", nullptr}}));
  // Closing when nothing is open answers the same as closing an open session.
  EXPECT_EQ(answers[10], Json({{"ok", nullptr}}));
  EXPECT_EQ(answers[11], Json({{"err", "ENEX is not open"}}));
}

TEST(EnexFlow, EncodingsErrorsCutFilesAndNotebooks) {
  EnexVault v;
  {
    // The titles below are expected back as the same UTF-8 text, so the reader has to convert from
    // the encoding the export declares.
    EnexWriter writer(v.home / "trip.enex", {.encoding = "windows-1251"});
    // The spaces around the title are there to be trimmed; the content has to come back unchanged,
    // with its &amp; still escaped.
    writer.note({.title = "  Поездка  ", .content = testing::enml_document("<div>a&amp;b</div>")});
    writer.note({.title = "Второй"});
    writer.finish();
  }
  // The bare & makes the first note unreadable, while the second is well formed and shows that
  // reading goes on behind the error.
  write_bytes(v.home / "amp.enex", "<en-export><note><title>A & B</title></note><note><title>Next</title></note></en-export>");
  const std::string two = v.write_export("two.enex", 2);
  const std::string cut = v.write_export("cut.enex", 3);
  {
    std::string bytes = testing::read_bytes(cut);
    // The last <note> in the file opens the third note. Keeping 20 bytes from there leaves the tag
    // itself and 14 bytes after it.
    size_t third = bytes.rfind("<note>");
    bytes.resize(third + 20);
    write_bytes(cut, bytes);
  }
  const std::string missing = (v.home / "missing.enex").string();
  // The order matters, as all lines share one session. Each successful open replaces the export
  // before it without a close, and the refused notebooks and the missing file come while trip.enex
  // still has a note to give.
  auto answers = v.run({
      enex_flow_cmd("enex_open", {{"path", (v.home / "trip.enex").string()}}),
      enex_flow_cmd("enex_next", {{"max", 1}}),
      enex_flow_cmd("enex_next", {{"max", 1}, {"notebook", "nb-secure"}}),
      enex_flow_cmd("enex_next", {{"max", 1}, {"notebook", "nb-old"}}),
      enex_flow_cmd("enex_open", {{"path", missing}}),
      enex_flow_cmd("enex_next", {{"max", 5}}),
      enex_flow_cmd("enex_open", {{"path", (v.home / "amp.enex").string()}}),
      enex_flow_cmd("enex_next", {{"max", 5}}),
      enex_flow_cmd("enex_next", {{"max", 5}}),
      enex_flow_cmd("enex_open", {{"path", two}}),
      enex_flow_cmd("enex_next", {{"max", 2}}),
      enex_flow_cmd("enex_next", {{"max", 2}}),
      enex_flow_cmd("enex_open", {{"path", cut}}),
      enex_flow_cmd("enex_next", {{"max", 10}}),
      enex_flow_cmd("enex_close"),
  });
  ASSERT_EQ(answers.size(), 15u);
  EXPECT_EQ(titles(answers[1]), std::vector<std::string>{"Поездка"});
  EXPECT_EQ(answers[1]["ok"]["notes"][0]["enml"], testing::enml_document("<div>a&amp;b</div>"));
  EXPECT_EQ(answers[1]["ok"]["done"], false);
  EXPECT_EQ(answers[2], Json({{"err", "encrypted notebooks take notes only with Move to notebook"}}));
  EXPECT_EQ(answers[3], Json({{"err", "notes cannot be moved into a notebook encrypted by an earlier version"}}));
  EXPECT_EQ(answers[4], Json({{"err", "ENEX: No such file or directory (os error 2)"}}));
  // The failed open left the session that was open, and the refused calls read nothing.
  EXPECT_EQ(titles(answers[5]), std::vector<std::string>{"Второй"});
  // Only the start is compared, so the test does not depend on the byte position or the wording
  // after it.
  EXPECT_EQ(answers[7]["err"].get<std::string>().rfind("ENEX, byte ", 0), 0u) << answers[7];
  EXPECT_EQ(titles(answers[8]), std::vector<std::string>{"Next"});
  EXPECT_EQ(answers[8]["ok"]["done"], true);
  // A batch that stops at its size right after the last note has not met the end yet.
  EXPECT_EQ(titles(answers[10]), (std::vector<std::string>{"Note 0", "Note 1"}));
  EXPECT_EQ(answers[10]["ok"]["done"], false);
  // The end is found only by this further call, which has no notes left to give.
  EXPECT_EQ(answers[11]["ok"]["notes"].size(), 0u);
  EXPECT_EQ(answers[11]["ok"]["done"], true);
  // A file cut inside its third note: the two before it, then the end.
  EXPECT_EQ(titles(answers[13]), (std::vector<std::string>{"Note 0", "Note 1"}));
  EXPECT_EQ(answers[13]["ok"]["done"], true);
}

// One attachment a byte over 200 MiB: refused with the size text while orvik-cmd's memory stays
// flat (its peak resident size as /usr/bin/time measures it), and nothing is left in blobs/.
TEST(EnexFlow, AnAttachmentOverTheLimitIsReadWithFlatMemory) {
  EnexVault v;
  {
    EnexWriter writer(v.home / "big.enex");
    // 200 MiB are 209,715,200 bytes, so this attachment is over the limit by a single byte.
    writer.note({.title = "big", .resources = {{.filler_size = 209715201, .mime = "application/pdf"}}});
    writer.note({.title = "after"});
    writer.finish();
  }
  const fs::path timing = v.home / "time.txt";
  const fs::path wrapper = v.home / "timed-orvik-cmd";
  // exec puts the measuring program in the place of the shell, and "$@" hands on the arguments.
  // The report goes to a file of its own, so it does not mix with the output of orvik-cmd.
  write_bytes(wrapper, "#!/bin/sh\nexec /usr/bin/time -v -o '" + timing.string() + "' '" + ORVIK_CMD_EXE + "' \"$@\"\n");
  // The wrapper is started as a program, so it needs the execute permission that a newly written
  // file normally lacks.
  fs::permissions(wrapper, fs::perms::owner_all);
  auto answers = v.run({enex_flow_cmd("enex_open", {{"path", (v.home / "big.enex").string()}}), enex_flow_cmd("enex_next", {{"max", 5}}),
                        enex_flow_cmd("enex_next", {{"max", 5}})},
                       wrapper.string());
  ASSERT_EQ(answers.size(), 3u);
  // The extra byte disappears in the rounding, which is why the size and the limit read the same.
  EXPECT_EQ(answers[1], Json({{"err", "File is 200 MB, the limit for one attachment is 200 MB"}}));
  // The refused note is used up by its error, so the next call goes on with the note after it.
  EXPECT_EQ(titles(answers[2]), std::vector<std::string>{"after"});
  std::smatch m;
  // The report is written when the measured program ends, so it can be read only after run() has
  // returned.
  const std::string report = testing::read_bytes(timing);
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) << report;
  const long peak_kib = std::stol(m[1]);
  // The bound is 102,400 KiB, half the size of the attachment; holding all of it in memory would
  // take at least 204,800 KiB.
  EXPECT_LT(peak_kib, 100 * 1024) << "peak resident memory " << peak_kib << " KiB";
  std::cout << "[ measure  ] orvik-cmd peak resident memory reading a 209,715,201-byte attachment: " << peak_kib
            << " KiB\n";
  // The iterator throws when the folder does not exist, and a missing blobs/ is a good result
  // here. Empty subfolders are accepted too; only regular files count as left over.
  if (fs::exists(v.vault / "blobs")) {
    for (const auto& entry : fs::recursive_directory_iterator(v.vault / "blobs")) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
  }
}

}  // namespace
}  // namespace orvik
