/*
 * Generates a synthetic Evernote export and measures its import through the program's command
 * dispatcher beside a bare libxml2 and SQLite import of the same file. The generator works from
 * fixed seeds, and both importers turn note markup into documents with enml_paragraphs and
 * paragraphs_doc, so they differ in the machinery around that step. run_enex_import writes the
 * export, runs the program's side, reads its peak memory, and only then runs the baseline.
 * run_enex_big instead checks how the program handles two very large attachments on either side of
 * a size boundary. Figures go to standard output, remarks and errors to standard error.
 */
#include "enex_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/lib.hpp"
#include "attach_queue/queue.hpp"
#include "commands/app_state.hpp"
#include "enex/commit.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/enex_writer.hpp"
#include "support/pdf_writer.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "process_memory.hpp"

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::EnexNoteSpec;
using testing::EnexResourceSpec;

double enex_import_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The remarks go to standard error so that standard output carries figure lines only.
void note_line(std::string_view text) { fmt::print(stderr, "# {}\n", text); }


double mib_of_kib(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Keeps only the first field, the one-minute load average, and answers "?" when the file cannot be
// read.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// ---------------------------------------------------------------------------------------------
// The export.

constexpr uint64_t kSeed = 20240201;
// Tag numbers are drawn from 0 to 299, so a large export repeats its tags and the importer's tag
// cache gets hits.
constexpr size_t kTagNames = 300;
constexpr uint64_t kBigAttachment = 8ull << 20;

// A small fast generator, so that noise of hundreds of megabytes costs little to make.
struct XorShift {
  uint64_t s;
  // Multiplying by a large odd constant spreads neighbouring seeds apart. The + 1 gives seed 0 a
  // nonzero state; from state zero, next() would answer zero for ever.
  explicit XorShift(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Built once, on first use, from the fixed seed, so each run of the program sees the same 600
// entries. Entries have one to three syllables and may repeat.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* syllables[] = {"ka", "lo", "mi", "ren", "sta", "vor", "eli", "dun", "fa", "gri",
                                      "hol", "ja", "kes", "lum", "nor", "pe", "qua", "ris", "sel", "tor"};
    std::vector<std::string> out;
    std::mt19937_64 rng(kSeed);
    for (int i = 0; i < 600; ++i) {
      std::string w;
      int parts = 1 + static_cast<int>(rng() % 3);
      for (int p = 0; p < parts; ++p) w += syllables[rng() % 20];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

// The number after the word keeps names distinct even where two vocabulary entries are equal,
// since the entries hold letters only.
std::string tag_name(size_t i) { return fmt::format("topic {}", vocabulary()[i % vocabulary().size()] + std::to_string(i)); }

std::string words(std::mt19937_64& rng, size_t n) {
  const auto& v = vocabulary();
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += v[rng() % v.size()];
  }
  return out;
}

// Formats in UTC, as the trailing Z says: 1420070400 gives 20150101T000000Z.
std::string enex_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A PNG signature and header chunk, then noise up to `size` bytes.
std::string png_bytes(uint64_t seed, size_t size) {
  // The header holds NUL bytes, so its length comes from sizeof, less the terminating NUL, and not
  // from a string function.
  static const char head[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0\0\0\x03\0\x08\x02\0\0\0";
  std::string out(head, sizeof head - 1);
  // A size below the header's length still yields the whole header.
  out.resize(std::max(size, out.size()));
  XorShift x(seed);
  size_t i = sizeof head - 1;
  // Fills eight bytes per step; the loop after it writes the remaining zero to seven bytes singly.
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = x.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < out.size(); ++i) out[i] = static_cast<char>(x.next());
  return out;
}

// The attachment of the k-th attached note: its bytes come from its own index, or from an earlier
// one's for every tenth (the same file attached twice).
struct AttachmentPlan {
  // Equal sources give equal bytes and file names, which is how a repeated attachment is
  // expressed.
  uint64_t source;  // whose bytes
  bool pdf;
  bool big;
};

// Decides from k and the total alone, so plans can be asked for in any order. With 1000
// attachments, k = 19 repeats number 11, k = 14 is a PDF and k = 50 is big.
AttachmentPlan plan_attachment(size_t k, size_t attachments) {
  const size_t step = std::max<size_t>(1, attachments / 10);
  AttachmentPlan plan{k, false, false};
  // Puts one big attachment in the middle of each tenth, and the k / step < 10 test stops at ten
  // when the division leaves a remainder. With 1000 attachments the step is 100 and the big ones
  // are 50, 150 and so on to 950. Below 20 attachments the step is 1, so the first ten, or all if
  // there are fewer, are big.
  if (k % step == step / 2 && k / step < 10) {
    plan.big = true;
    return plan;
  }
  if (k % 10 == 9 && k >= 9) plan.source = k - 7 - (k / 10) % 3;  // an earlier small attachment
  // The recursion goes one level deep at most: a repeated source ends in 0, 1 or 2, while only a k
  // ending in 9 points elsewhere.
  const AttachmentPlan earlier = plan.source == k ? plan : plan_attachment(plan.source, attachments);
  // A big attachment is not repeated; the note gets bytes of its own. With 1000 attachments, k =
  // 59 would point at 50, which is big, so it falls back to 59.
  if (earlier.big) plan.source = k;
  plan.pdf = plan.source % 10 == 4;
  return plan;
}

// Everything is derived from plan.source and the two flags, not from the note, so two plans with
// the same source produce identical files.
EnexResourceSpec make_attachment(const AttachmentPlan& plan) {
  EnexResourceSpec r;
  if (plan.pdf) {
    std::mt19937_64 rng(kSeed + plan.source);
    std::vector<std::vector<std::string>> pages;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::string> lines;
      for (int l = 0; l < 30; ++l) lines.push_back(words(rng, 10));
      pages.push_back(std::move(lines));
    }
    r.bytes = testing::make_text_pdf(pages);
    r.mime = "application/pdf";
    r.file_name = fmt::format("document-{}.pdf", plan.source);
    return r;
  }
  size_t size;
  if (plan.big) {
    size = kBigAttachment;
  } else {
    // 16 to 256 KiB, most near the small end, as exported pictures are.
    std::mt19937_64 rng(kSeed * 3 + plan.source);
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The fifth power pushes most draws towards the low end: u = 0 gives 16 KiB, u = 0.5 about
    // 17.4 KiB, and u near 1 approaches 256 KiB.
    size = static_cast<size_t>(16384.0 * std::pow(16.0, std::pow(u, 5)));
  }
  r.bytes = png_bytes(kSeed + plan.source, size);
  r.mime = "image/png";
  r.file_name = fmt::format("picture-{}.png", plan.source);
  return r;
}

// Rounds up, matching the notes whose index divides by three: 10 notes give 4, at indexes 0, 3, 6
// and 9.
size_t attachment_count(size_t notes) { return (notes + 2) / 3; }

std::string enml_body(std::mt19937_64& rng, size_t i, const std::vector<EnexResourceSpec>& resources) {
  // Aims at 2048 to 8191 bytes. The loop tests the length before adding a paragraph, so the body
  // ends somewhat above the target.
  const size_t target = 2048 + rng() % 6144;
  std::string body;
  size_t paragraph = 0;
  while (body.size() < target) {
    body += "<p>" + words(rng, 20 + rng() % 60) + "</p>";
    // The second paragraph is reached in each note: one paragraph has at most 79 words of up to
    // nine letters, under 800 bytes, well short of the smallest target. The list and the
    // attachment references placed here are therefore not skipped.
    if (++paragraph == 2) {
      body += "<ul>";
      for (size_t li = 0, n = 3 + rng() % 4; li < n; ++li) body += "<li>" + words(rng, 4 + rng() % 6) + "</li>";
      body += "</ul>";
      if (i % 10 == 0) {
        body += "<table>";
        for (int row = 0; row < 3; ++row) {
          body += "<tr>";
          for (int col = 0; col < 3; ++col) body += "<td>" + words(rng, 2) + "</td>";
          body += "</tr>";
        }
        body += "</table>";
      }
      for (const auto& r : resources) body += "<div>" + testing::enml_media(r) + "</div>";
    }
  }
  return testing::enml_document(body);
}

struct ExportShape {
  // Size of the finished file on disk, used for the MiB figures.
  uint64_t bytes = 0;
  size_t notes = 0;
};

// Exceptions thrown while writing become an error text here, so callers deal with one kind of
// failure.
std::expected<ExportShape, std::string> write_export(const fs::path& path, size_t notes) {
  try {
    testing::EnexWriterOptions options;
    options.doctype = "<!DOCTYPE en-export>";
    testing::EnexWriter writer(path, options);
    const size_t attachments = attachment_count(notes);
    size_t k = 0;
    for (size_t i = 0; i < notes; ++i) {
      // Each note gets its own generator, seeded by its index, so a note's words and dates do not
      // depend on how much its predecessors drew.
      std::mt19937_64 rng(kSeed + 7919 * i);
      EnexNoteSpec spec;
      spec.title = fmt::format("{} {}", words(rng, 2 + rng() % 5), i);
      // The attachment is made before the body, because enml_body writes references to the
      // resources it is given. k counts attached notes, not notes.
      if (i % 3 == 0 && k < attachments) spec.resources.push_back(make_attachment(plan_attachment(k++, attachments)));
      spec.content = enml_body(rng, i, spec.resources);
      const int64_t created = 1420070400 + static_cast<int64_t>(rng() % 315360000);
      spec.created = enex_date(created);
      // The update falls up to 1000 days after the creation, so it does not precede it.
      spec.updated = enex_date(created + static_cast<int64_t>(rng() % 86400000));
      // Draws zero to five tags; the same tag can come up twice in one note.
      for (size_t t = 0, n = rng() % 6; t < n; ++t) spec.tags.push_back(tag_name(rng() % kTagNames));
      spec.attributes.emplace_back("source-url", fmt::format("https://example.com/articles/{}?from=export&n={}", i, i % 7));
      writer.note(spec);
    }
    writer.finish();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::error_code ec;
  ExportShape shape;
  // The size is taken after finish(). On failure file_size answers a meaningless value, so ec is
  // checked before the shape is returned.
  shape.bytes = fs::file_size(path, ec);
  shape.notes = notes;
  if (ec) return std::unexpected("sizing " + path.string() + ": " + ec.message());
  return shape;
}

// ---------------------------------------------------------------------------------------------
// What both sides make of a note's ENML: one paragraph per paragraph, list item, table cell or
// block, the page's converter stood in for by the plainest reading.

std::string decode_entities(std::string_view text) {
  // Decodes the five XML names and nbsp. Other references, numeric ones included, stay as written:
  // "&#8217;" comes out unchanged.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    // Without a semicolon within eight characters the ampersand counts as plain text, and scanning
    // resumes right behind it.
    if (semi == std::string_view::npos || semi - i > 8) {
      out += '&';
      continue;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name == "nbsp") out += "\xC2\xA0";
    else out.append(text.substr(i, semi - i + 1));
    // Jumps to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

std::vector<std::string> enml_paragraphs(std::string_view enml) {
  // Collects text between tags and cuts it at closing block tags and line breaks. Other tags
  // vanish and their text runs together. "<p>a &amp; b</p><div><en-media/></div>" gives the single
  // paragraph "a & b", because a block without text adds nothing.
  std::vector<std::string> out;
  size_t start = enml.find("<en-note");
  // Starting at the en-note element keeps the XML prolog out of the text; without that element the
  // whole input is read.
  if (start == std::string_view::npos) start = 0;
  std::string current;
  size_t i = start;
  while (i < enml.size()) {
    size_t lt = enml.find('<', i);
    // Entities are decoded after the split at '<', so an escaped "&lt;" cannot be mistaken for the
    // start of a tag.
    current += decode_entities(enml.substr(i, (lt == std::string_view::npos ? enml.size() : lt) - i));
    if (lt == std::string_view::npos) break;
    size_t gt = enml.find('>', lt);
    // An unfinished tag ends the scan; text gathered up to there is still kept by the check after
    // the loop.
    if (gt == std::string_view::npos) break;
    std::string_view tag = enml.substr(lt + 1, gt - lt - 1);
    const bool closes_block = tag == "/p" || tag == "/li" || tag == "/td" || tag == "/div" || tag == "/en-note" ||
                              tag.starts_with("br");
    if (closes_block && !current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before text is
      // appended again.
      current.clear();
    }
    i = gt + 1;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Json paragraphs_doc(const std::vector<std::string>& paragraphs) {
  Json content = Json::array();
  for (const auto& p : paragraphs) {
    content.push_back(Json{{"type", "paragraph"},
                           {"attrs", {{"textAlign", nullptr}}},
                           {"content", Json::array({Json{{"type", "text"}, {"text", p}}})}});
  }
  // A note without text still gets one paragraph, with no content field, so the document is never
  // empty.
  if (content.empty()) content.push_back(Json{{"type", "paragraph"}, {"attrs", {{"textAlign", nullptr}}}});
  return Json{{"type", "doc"}, {"content", std::move(content)}};
}

std::string joined(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const auto& p : paragraphs) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The product, through the dispatcher.

class Program {
 public:
  // The data and cache folders sit under `root`, which keeps each run apart from the others. Both
  // the application and this object hold the state. value() throws if the application cannot be
  // built.
  explicit Program(const fs::path& root) {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app_ = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state_ = std::make_shared<AppState>(root / "data", root / "cache");
    app_->state().manage(state_);
  }

  // The program's background threads (the attachment queue's among them) send their events to
  // the application; they are cut off from it before it goes, as the program does at its end.
  ~Program() { shut_down_app(*app_); }

  // Waits until the attachment queue of `vault` has nothing left (its worker then idles), so that
  // the extraction the import queued does not run into what is measured next. Answers the
  // milliseconds it took, or nothing when the bound passed first.
  std::optional<double> drain_attach_queue(const fs::path& vault) {
    const auto start = Clock::now();
    auto queue = find_attach_queue(vault);
    // No queue means no work left, which is 0 ms; the empty answer is kept for running out of
    // time.
    if (!queue) return 0.0;
    while (Clock::now() - start < std::chrono::minutes(10)) {
      // The count is looked at about every 20 ms, so the answer is no finer than that.
      app_->pump();
      if (attach_queue_left(*queue) == 0) return enex_import_ms_since(start);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Sends one command and pumps the application on this thread until its answer is ready. Blocking
  // on the future straight away would leave the application unpumped in the meantime. Errors come
  // back prefixed with the command's name.
  std::expected<Json, std::string> invoke(const std::string& command, Json args = Json::object()) {
    auto future = app_->invoke(command, std::move(args));
    for (;;) {
      app_->pump();
      if (future.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    }
    auto answer = future.get();
    if (!answer) return std::unexpected(command + ": " + answer.error());
    // The answer is written out as text and parsed again, so the time of each call includes that
    // encoding.
    return Json::parse(answer->dump());
  }

 private:
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<AppState> state_;
};

struct ProductRun {
  size_t notes = 0;
  // The first four are sums over the batches. total_ms runs from enex_open through enex_close, so
  // it also covers the notebook save and the loop's own work.
  double read_ms = 0, shape_ms = 0, tags_ms = 0, commit_ms = 0, total_ms = 0;
  std::optional<double> queue_ms;  // the attachment queue's work left after the import
  std::optional<std::string> batch_error;  // the first enex_next that failed, when `max_one`
};

// The page's import of one file: open, notebook, then batches read, shaped and committed.
std::expected<ProductRun, std::string> import_with_program(const fs::path& root, const fs::path& file, size_t batch,
                                                           bool stop_at_error) {
  fs::create_directories(root / "data");
  fs::create_directories(root / "cache");
  Program program(root);
  if (auto opened = program.invoke("vault_open", Json{{"path", (root / "vault").string()}}); !opened) {
    return std::unexpected(opened.error());
  }
  ProductRun run;
  // The clock starts after vault_open, leaving the start-up of the program and the vault out of
  // the figures.
  const auto start = Clock::now();
  auto opened = program.invoke("enex_open", Json{{"path", file.string()}});
  if (!opened) return std::unexpected(opened.error());
  auto notebook = program.invoke("notebook_save", Json{{"notebook", {{"id", ""}, {"name", "Bench export"}, {"stack", nullptr}}}});
  if (!notebook) return std::unexpected(notebook.error());
  const std::string notebook_id = (*notebook)["id"].get<std::string>();
  // Maps tag names to saved ids for the whole import, so tag_save is sent once per distinct name
  // and not once per use.
  std::unordered_map<std::string, std::string> tags;
  for (;;) {
    auto t = Clock::now();
    auto next = program.invoke("enex_next", Json{{"max", batch}, {"notebook", notebook_id}});
    run.read_ms += enex_import_ms_since(t);
    if (!next) {
      // With stop_at_error a failed read is a result: its text is kept, the loop ends, and the
      // import is still closed and timed. Otherwise it fails the whole run.
      if (!stop_at_error) return std::unexpected(next.error());
      run.batch_error = next.error();
      break;
    }
    Json records = Json::array();
    for (const Json& enex : (*next)["notes"]) {
      t = Clock::now();
      Json tag_ids = Json::array();
      for (const Json& name : enex["tags"]) {
        std::string key = name.get<std::string>();
        auto found = tags.find(key);
        if (found == tags.end()) {
          auto saved = program.invoke("tag_save", Json{{"tag", {{"id", ""}, {"name", key}, {"parent", nullptr},
                                                                 {"synonyms", Json::array()}, {"created", 0}, {"updated", 0}}}});
          if (!saved) return std::unexpected(saved.error());
          found = tags.emplace(key, (*saved)["id"].get<std::string>()).first;
        }
        tag_ids.push_back(found->second);
      }
      // Restarting t after this line keeps tag look-ups out of the shaping time.
      run.tags_ms += enex_import_ms_since(t);
      t = Clock::now();
      Json resources = Json::array();
      // Iterates over copies, so that the field can be erased without touching the answer; the
      // remaining fields go on to enex_commit as they came.
      for (Json r : enex["resources"]) {
        r.erase("sourceUrl");
        resources.push_back(std::move(r));
      }
      const Json& attrs = enex["attrs"];
      Json created = enex["created"], updated = enex["updated"];
      records.push_back(Json{
          {"title", enex["title"]},
          {"notebook", notebook_id},
          {"tags", std::move(tag_ids)},
          {"created", created},
          {"updated", updated},
          {"deletedAt", nullptr},
          {"source", {{"url", attrs.contains("source-url") ? attrs["source-url"] : Json(nullptr)},
                      {"application", nullptr},
                      {"kind", "evernote"}}},
          {"doc", paragraphs_doc(enml_paragraphs(enex["enml"].get<std::string>()))},
          {"resources", std::move(resources)},
          {"evernote", {{"contentClass", nullptr}, {"subjectDate", nullptr}, {"importWarnings", enex["warnings"]}}},
      });
      run.shape_ms += enex_import_ms_since(t);
    }
    // A batch may be empty, and the last one may hold notes along with its done mark. The commit
    // therefore comes before the done check and is skipped for no records.
    if (!records.empty()) {
      t = Clock::now();
      auto committed = program.invoke("enex_commit", Json{{"notes", std::move(records)}});
      run.commit_ms += enex_import_ms_since(t);
      if (!committed) return std::unexpected(committed.error());
      // Counts what the commit says it wrote, not what was sent, so the caller's comparison
      // notices notes left out.
      run.notes += (*committed)["written"].get<size_t>();
    }
    if ((*next)["done"].get<bool>()) break;
  }
  if (auto closed = program.invoke("enex_close"); !closed) return std::unexpected(closed.error());
  run.total_ms = enex_import_ms_since(start);
  // Runs after total_ms is fixed and while the program still exists, since its destructor shuts
  // the application down.
  run.queue_ms = program.drain_attach_queue(root / "vault");
  return run;
}

// ---------------------------------------------------------------------------------------------
// The baseline: libxml2's streaming reader over the same file, the same texts kept, attachments
// decoded, hashed and written bare; then the records written bare and their texts put into a bare
// full-text table, one transaction per 25 notes.

struct BareRun {
  size_t notes = 0;
  // write_ms covers the record and full-text flushes. read_ms is the rest of the loop, including
  // decoding, hashing and writing the attachments.
  double read_ms = 0, write_ms = 0;
};

struct BareNoteText {
  std::string title, content, created, updated, source;
  std::vector<std::string> tags;
  // SHA-256 hex names of the attachment files, in document order; a repeated attachment is listed
  // each time.
  std::vector<std::string> blobs;
};

std::expected<BareRun, std::string> import_bare(const fs::path& root, const fs::path& file,
                                                const EnexBenchTools& tools) {
  const fs::path blobs = root / "bare-blobs";
  const fs::path notes_dir = root / "bare-notes";
  fs::create_directories(blobs);
  fs::create_directories(notes_dir);
  auto db = SqliteConnection::open((root / "bare-enex.sqlite").string(), 0x00000002 | 0x00000004);
  if (!db) return std::unexpected(db.error().message);
  // The table is created before the clock starts. Its prefix indexes for two and three characters
  // are upkept on each insert, so their cost belongs to the write figure.
  if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE VIRTUAL TABLE bare_fts USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 2', "
                        "prefix = '2 3');");
      !r) {
    return std::unexpected(r.error().message);
  }
  auto insert = db->prepare("INSERT INTO bare_fts(title, body) VALUES(?,?)");
  if (!insert) return std::unexpected(insert.error().message);

  BareRun run;
  const auto start = Clock::now();
  // NONET stops libxml2 from fetching anything over the network. HUGE lifts its limit of ten
  // million bytes on a text node, which the base64 of an 8 MiB attachment exceeds at about 11.2
  // million.
  xmlTextReaderPtr reader = xmlReaderForFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
  if (!reader) return std::unexpected("libxml2 cannot open " + file.string());
  std::vector<BareNoteText> pending;
  BareNoteText current;
  std::string element;  // the innermost element whose text is kept, or empty
  std::string text;
  std::string data;
  size_t written = 0;
  // Writes the pending notes as files and full-text rows inside one transaction, then empties the
  // list. The time spent here is added to write_ms, which is later taken off the reading time.
  auto flush_pending = [&]() -> std::expected<void, std::string> {
    const auto t = Clock::now();
    if (auto r = db->exec("BEGIN"); !r) return std::unexpected(r.error().message);
    for (const auto& n : pending) {
      auto paragraphs = enml_paragraphs(n.content);
      Json record{{"title", n.title},   {"tags", n.tags},   {"created", n.created}, {"updated", n.updated},
                  {"source", n.source}, {"blobs", n.blobs}, {"doc", paragraphs_doc(paragraphs)}};
      // The counter lives outside the lambda, so file names keep rising across batches and do not
      // overwrite each other.
      if (!tools.bare_atomic_write(notes_dir / fmt::format("{}.json", written++), record.dump())) {
        return std::unexpected(std::string("bare record write failed"));
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
      insert->bind_text(1, n.title).bind_text(2, joined(paragraphs));
      if (auto s = insert->run(); !s) return std::unexpected(s.error().message);
    }
    if (auto r = db->exec("COMMIT"); !r) return std::unexpected(r.error().message);
    pending.clear();
    run.write_ms += enex_import_ms_since(t);
    return {};
  };
  int status;
  // The reader answers 1 for a node, 0 at the end and a negative value on an error, so the status
  // left by the loop tells the last two apart.
  while ((status = xmlTextReaderRead(reader)) == 1) {
    const int type = xmlTextReaderNodeType(reader);
    const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader));
    std::string_view local = name ? name : "";
    if (type == XML_READER_TYPE_ELEMENT) {
      // The previous note was moved into the pending list, so the next one starts from a fresh
      // value.
      if (local == "note") current = BareNoteText{};
      if (local == "title" || local == "content" || local == "created" || local == "updated" || local == "tag" ||
          local == "source-url" || local == "data") {
        element = local;
        text.clear();
        // The reader reports no end event for a self-closing element. Left set, the name would
        // make the text of later elements collect here.
        if (xmlTextReaderIsEmptyElement(reader)) element.clear();
      }
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      // An element's text can arrive as several text and CDATA nodes, so the pieces are appended
      // and used only at the end tag.
      if (!element.empty()) {
        const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader));
        if (value) text += value;
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (!element.empty() && local == element) {
        if (local == "title") current.title = std::move(text);
        else if (local == "content") current.content = std::move(text);
        else if (local == "created") current.created = std::move(text);
        else if (local == "updated") current.updated = std::move(text);
        else if (local == "tag") current.tags.push_back(std::move(text));
        else if (local == "source-url") current.source = std::move(text);
        else if (local == "data") {
          data.clear();
          data.reserve(text.size());
          // Base64 in an export may be broken into lines, so whitespace is stripped before
          // decoding.
          for (char c : text)
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') data += c;
          auto bytes = base64_decode(data);
          if (!bytes) return std::unexpected(std::string("bare: unreadable base64"));
          const std::string sha = sha256_hex(*bytes);
          const fs::path blob = blobs / sha;
          std::error_code ec;
          // The name is the hash of the content, so a repeated attachment is decoded and hashed
          // again but written once.
          if (!fs::exists(blob, ec) && !tools.bare_atomic_write(blob, *bytes)) {
            return std::unexpected(std::string("bare blob write failed"));
          }
          current.blobs.push_back(sha);
        }
        text.clear();
        element.clear();
      }
      if (local == "note") {
        ++run.notes;
        pending.push_back(std::move(current));
        // 25 matches the batch size that run_enex_import gives the program's side.
        if (pending.size() == 25) {
          if (auto f = flush_pending(); !f) return std::unexpected(f.error());
        }
      }
    }
  }
  xmlFreeTextReader(reader);
  if (status != 0) return std::unexpected(std::string("libxml2 could not read the export"));
  // Writes the last, partial batch: 60 notes flush as 25, 25 and 10.
  if (!pending.empty()) {
    if (auto f = flush_pending(); !f) return std::unexpected(f.error());
  }
  // The flushes ran inside the reading loop, so their time is subtracted to keep the two figures
  // from overlapping.
  run.read_ms = enex_import_ms_since(start) - run.write_ms;
  return run;
}

}  // namespace

// Lets a caller have the same kind of export without importing it; answers the file's size in
// bytes.
std::expected<uint64_t, std::string> write_enex_export(const fs::path& path, size_t notes) {
  auto shape = write_export(path, notes);
  if (!shape) return std::unexpected(shape.error());
  return shape->bytes;
}

bool run_enex_import(const fs::path& root, size_t notes, const EnexBenchTools& tools) {
  const fs::path dir = root / "enex";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "export.enex";
  auto start = Clock::now();
  auto shape = write_export(file, notes);
  if (!shape) {
    fmt::print(stderr, "enex_import: writing the export: {}\n", shape.error());
    return false;
  }
  note_line(fmt::format("enex_import: wrote {} notes, {:.1f} MiB in {:.0f} ms", notes,
                        static_cast<double>(shape->bytes) / (1024.0 * 1024.0), enex_import_ms_since(start)));

  // The peak is reset after the export is written, so the generator's memory does not count
  // towards the import.
  const bool was_reset = reset_peak_rss();
  const int64_t before = proc_status_kib("VmRSS");
  const EnexCommitStages stages_before = enex_commit_stages();
  auto product = import_with_program(dir / "product", file, 25, false);
  const EnexCommitStages stages_after = enex_commit_stages();
  // The stage counters accumulate over the life of the process, so this import's share is the
  // difference of the two snapshots, turned from microseconds into milliseconds.
  auto stage_ms = [&](int64_t EnexCommitStages::*part) {
    return static_cast<double>(stages_after.*part - stages_before.*part) / 1000.0;
  };
  // Read before the baseline runs, because its memory would raise the same process-wide peak.
  // Draining the attachment queue is included. -1 marks a peak that could not be reset.
  const int64_t peak = was_reset ? proc_status_kib("VmHWM") : -1;
  if (!product) {
    fmt::print(stderr, "enex_import: {}\n", product.error());
    return false;
  }
  // The load is sampled once after each side, so that a ratio disturbed by other work on the
  // machine can be recognised.
  const std::string load_product = load_text();
  auto bare = import_bare(dir, file, tools);
  if (!bare) {
    fmt::print(stderr, "enex_import: {}\n", bare.error());
    return false;
  }
  fmt::print(stderr, "enex_import counts generated={} product={} baseline={}\n", notes, product->notes, bare->notes);
  note_line(fmt::format("enex_import stages: read {:.0f} ms, tag look-ups {:.0f} ms, shaping {:.0f} ms, commit {:.0f} ms "
                        "(note files {:.0f} ms, index {:.0f} ms, attachment queue {:.0f} ms, the rest answer "
                        "encoding and dispatch), attachment text queued by the import done {} after it; load {} "
                        "(product) {} (baseline)",
                        product->read_ms, product->tags_ms, product->shape_ms, product->commit_ms,
                        stage_ms(&EnexCommitStages::files_us), stage_ms(&EnexCommitStages::index_us),
                        stage_ms(&EnexCommitStages::queue_us),
                        product->queue_ms ? fmt::format("{:.0f} ms", *product->queue_ms) : std::string("not"),
                        load_product, load_text()));
  // The compared time is reading plus committing; tag look-ups and shaping are reported in the
  // remark above only. Each side runs once, so median_ms here is a single measurement, while
  // notes_per_s uses the total.
  const double mine = product->read_ms + product->commit_ms;
  const double base = bare->read_ms + bare->write_ms;
  fmt::print("enex_import n={} median_ms={:.2f} baseline_ms={:.2f} ratio={:.2f} notes_per_s={:.1f} read_ms={:.2f} "
             "commit_ms={:.2f} bare_read_ms={:.2f} bare_write_ms={:.2f} mib={:.1f} peak_mib={:.1f} before_mib={:.1f}\n",
             notes, mine, base, base > 0 ? mine / base : 0.0,
             product->total_ms > 0 ? static_cast<double>(product->notes) * 1000.0 / product->total_ms : 0.0,
             product->read_ms, product->commit_ms, bare->read_ms, bare->write_ms,
             static_cast<double>(shape->bytes) / (1024.0 * 1024.0), mib_of_kib(peak), mib_of_kib(before));
  std::fflush(stdout);
  fs::remove_all(dir, ec);
  // Timings do not decide the result; it holds only if both sides took in exactly the number of
  // notes generated.
  return product->notes == notes && bare->notes == notes;
}

// Succeeds when the first note is imported and the second is refused, so here a failed read is the
// expected outcome.
bool run_enex_big(const fs::path& root, const EnexBenchTools&) {
  const fs::path dir = root / "enex-big";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "big.enex";
  try {
    testing::EnexWriterOptions options;
    options.doctype = "<!DOCTYPE en-export>";
    testing::EnexWriter writer(file, options);
    // The first size is exactly 200 MiB (200 * 1048576) and the second is one byte more, which
    // puts the two notes on either side of that boundary.
    for (uint64_t size : {209715200ull, 209715201ull}) {
      EnexResourceSpec r;
      r.filler_size = size;
      r.mime = "application/octet-stream";
      r.file_name = fmt::format("big-{}.bin", size);
      EnexNoteSpec spec;
      spec.title = fmt::format("attachment of {} bytes", size);
      // The body refers to the resource, so it is built before r is moved into the note below.
      spec.content = testing::enml_document("<p>big</p>" + testing::enml_media(r));
      spec.created = "20240101T120000Z";
      spec.resources.push_back(std::move(r));
      writer.note(spec);
    }
    writer.finish();
  } catch (const std::exception& e) {
    fmt::print(stderr, "enex_big: writing the export: {}\n", e.what());
    return false;
  }
  const bool was_reset = reset_peak_rss();
  const int64_t before = proc_status_kib("VmRSS");
  // A batch size of 1 puts each note in a read of its own, so the failure of the second cannot
  // take the first with it. Passing true keeps that failure as a result.
  auto product = import_with_program(dir / "product", file, 1, true);
  const int64_t peak = was_reset ? proc_status_kib("VmHWM") : -1;
  if (!product) {
    fmt::print(stderr, "enex_big: {}\n", product.error());
    return false;
  }
  fmt::print(stderr, "enex_big second batch: {}\n", product->batch_error.value_or("(no error)"));
  fmt::print("enex_big n=2 median_ms={:.2f} peak_mib={:.1f} before_mib={:.1f}\n", product->total_ms, mib_of_kib(peak),
             mib_of_kib(before));
  std::fflush(stdout);
  fs::remove_all(dir, ec);
  // Both parts matter: one note written without an error would mean the second attachment had
  // vanished silently.
  return product->notes == 1 && product->batch_error.has_value();
}

}  // namespace orvik::bench
