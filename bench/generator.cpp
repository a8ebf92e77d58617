/*
 * Fills a new vault with invented notes in three languages for the figures to run on. Notebook and
 * tag records are written first, because each note stores their ids, and then the notes go out one
 * at a time. Later notes build on earlier ones: links point back at ids already written, and some
 * notes repeat the text of the note before. Random choices draw from one Prng passed by reference,
 * so adding, dropping or moving a draw changes what is generated after it.
 */
#include "generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <span>
#include <string_view>

#include "util/json.hpp"
#include "vault/create.hpp"
#include "vault/meta_records.hpp"
#include "vault/records.hpp"
#include "vault/writers.hpp"

namespace orvik::bench {
namespace {

// Each of the three lists holds 60 words: 15 short function words, then 45 content words. The
// names in generate_vault index up to 15 + 44 = 59, so a shorter list would be read past its end.
// Order matters too, since prose favours the front. The search figures look for some of these
// words, such as "budget" and "xylophone".
constexpr std::string_view kEnglish[] = {
    "the", "and", "of", "to", "in", "a", "is", "that", "for", "it", "with", "as", "was", "on", "be",
    "meeting", "budget", "project", "travel", "garden", "recipe", "archive", "review", "draft",
    "summary", "invoice", "quarter", "journal", "morning", "evening", "library", "research",
    "customer", "schedule", "contract", "weather", "kitchen", "bicycle", "mountain", "river",
    "harvest", "lantern", "orchestra", "telescope", "vineyard", "carpenter", "algorithm",
    "quarantine", "meridian", "saffron", "porcelain", "labyrinth", "whistle", "compass",
    "thunderstorm", "marmalade", "zeppelin", "quokka", "xylophone", "juniper"};
constexpr std::string_view kRussian[] = {
    "и", "в", "не", "на", "что", "с", "по", "это", "как", "к", "из", "за", "от", "для", "но",
    "встреча", "бюджет", "проект", "поездка", "сад", "рецепт", "архив", "отчёт", "черновик",
    "письмо", "счёт", "квартал", "дневник", "утро", "вечер", "библиотека", "исследование",
    "клиент", "расписание", "договор", "погода", "кухня", "велосипед", "гора", "река", "урожай",
    "фонарь", "оркестр", "телескоп", "виноградник", "плотник", "алгоритм", "ёлка", "меридиан",
    "шафран", "фарфор", "лабиринт", "свисток", "компас", "гроза", "мармелад", "дирижабль",
    "ежевика", "ксилофон", "можжевельник"};
constexpr std::string_view kRomanian[] = {
    "și", "în", "de", "la", "cu", "pe", "că", "nu", "este", "o", "un", "din", "pentru", "mai", "ca",
    "întâlnire", "buget", "proiect", "călătorie", "grădină", "rețetă", "arhivă", "revizuire",
    "ciornă", "rezumat", "factură", "trimestru", "jurnal", "dimineață", "seară", "bibliotecă",
    "cercetare", "client", "program", "contract", "vreme", "bucătărie", "bicicletă", "munte",
    "râu", "recoltă", "felinar", "orchestră", "telescop", "podgorie", "tâmplar", "algoritm",
    "carantină", "meridian", "șofran", "porțelan", "labirint", "fluier", "busolă", "furtună",
    "marmeladă", "zepelin", "ienupăr", "xilofon", "țânțar"};

std::span<const std::string_view> words_of(int language) {
  switch (language) {
    case 1: return kRussian;
    case 2: return kRomanian;
    default: return kEnglish;
  }
}

// Skewed towards the front of the list: the square of a uniform draw.
size_t skewed(Prng& rng, size_t count) {
  // With 60 words, index 0 needs u * u * 60 < 1, so u below about 0.129: some 13% of draws. The
  // last word needs u above about 0.992, under 1%. Half of all draws (u < 0.5) land on the 15
  // function words. The count must be at least 1.
  double u = static_cast<double>(rng.below(1'000'000)) / 1'000'000.0;
  return std::min(count - 1, static_cast<size_t>(u * u * static_cast<double>(count)));
}

// Zipf-like draw over `count` items: item k with weight 1/(k+1).
size_t zipf(Prng& rng, const std::vector<double>& cumulative) {
  double u = static_cast<double>(rng.below(1'000'000'000)) / 1'000'000'000.0 * cumulative.back();
  // The table holds running sums, so the first entry above u is the item. For three items it is 1,
  // 1.5, 1.83: u = 1.2 picks item 1, and item 0 gets 1 / 1.83, about 55% of draws. An empty table
  // has no back(), so callers need at least one item.
  auto it = std::upper_bound(cumulative.begin(), cumulative.end(), u);
  return std::min(static_cast<size_t>(it - cumulative.begin()), cumulative.size() - 1);
}

std::vector<double> zipf_table(size_t count) {
  std::vector<double> cumulative(count);
  double sum = 0;
  for (size_t k = 0; k < count; ++k) cumulative[k] = sum += 1.0 / static_cast<double>(k + 1);
  return cumulative;
}

// Uses all 128 bits of two draws in the 8-4-4-4-12 layout of a UUID, without setting version or
// variant bits.
std::string record_id(Prng& rng) {
  uint64_t a = rng.next();
  uint64_t b = rng.next();
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

std::string blob_sha(Prng& rng) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng.next(), rng.next(), rng.next(), rng.next());
}

// Most notes are short, some long, a few very long (up to 50 KB of text).
size_t note_length(Prng& rng) {
  // Lengths are bytes of UTF-8, so a Russian note has roughly half as many letters as an English
  // one of the same length. The shares are 30%, 55%, 12% and 3%.
  uint64_t r = rng.below(100);
  if (r < 30) return rng.between(15, 300);
  if (r < 85) return rng.between(300, 3000);
  if (r < 97) return rng.between(3000, 15000);
  return rng.between(15000, 50000);
}

Json text_node(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json paragraph(Json content) { return Json{{"type", "paragraph"}, {"content", std::move(content)}}; }

}  // namespace

uint64_t Prng::next() {
  // The step is odd and the addition wraps at 64 bits, so the state takes every 64-bit value
  // before repeating. The constants and shifts are part of the output: changing one changes every
  // generated vault.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Stops at the first word that reaches `bytes`, so the result may run over by a word, its space
// and a full stop, which the 32 spare bytes cover. Zero bytes give an empty string without a draw.
std::string generate_prose(Prng& rng, int language, size_t bytes) {
  auto words = words_of(language);
  std::string out;
  out.reserve(bytes + 32);
  bool sentence_start = true;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    std::string_view w = words[skewed(rng, words.size())];
    // Only an ASCII first letter is capitalised. A Romanian word such as "în" starts with a
    // multi-byte character, where subtracting 32 from one byte would break the UTF-8.
    if (sentence_start && language != 1 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') {
      out += static_cast<char>(w[0] - 32);
      out += w.substr(1);
    } else {
      out += w;
    }
    sentence_start = rng.below(12) == 0;
    if (sentence_start) out += '.';
  }
  return out;
}

// Needs at least one note, one notebook and, for notes that draw tags, one tag. The first error
// from a writer ends the run and leaves what was already written in the folder.
std::expected<GeneratedVault, std::string> generate_vault(const std::filesystem::path& vault,
                                                          const GeneratorOptions& options) {
  Prng rng(options.seed);
  GeneratedVault out;
  // A new vault, made as the program makes one (its vault.json and folders).
  if (auto made = ensure_vault_dir(vault.string()); !made) return std::unexpected(made.error());

  const int64_t created_epoch = 1'640'995'200'000;  // 2022-01-01, notes spread over three years
  // The first factor is 64-bit because the product, 94,608,000,000, does not fit in a 32-bit int.
  const int64_t span_ms = int64_t{3} * 365 * 24 * 3600 * 1000;

  std::vector<std::string> notebook_ids;
  for (size_t i = 0; i < options.notebooks; ++i) {
    // Skips the function words and cycles through languages: "meeting 0", "бюджет 1", "proiect 2".
    // The number keeps names distinct, which matters because the id is computed from the name.
    std::string name = fmt::format("{} {}", words_of(static_cast<int>(i % 3))[15 + i % 45], i);
    std::string id = named_record_id(RecordKind::Notebooks, name);
    auto r = create_meta_record(vault, RecordKind::Notebooks, Json{{"id", id}, {"name", name}, {"stack", nullptr}});
    if (!r) return std::unexpected(r.error());
    notebook_ids.push_back(id);
    out.notebook_names.push_back(std::move(name));
  }
  std::vector<std::string> tag_ids;
  for (size_t i = 0; i < options.tags; ++i) {
    // No space before the number, so the search figures can write tag:meeting0 without quotes.
    std::string name = fmt::format("{}{}", words_of(static_cast<int>(i % 3))[15 + (i * 7) % 45], i);
    std::string id = named_record_id(RecordKind::Tags, name);
    auto r = create_meta_record(vault, RecordKind::Tags,
                                Json{{"id", id}, {"name", name}, {"parent", nullptr}, {"synonyms", Json::array()}});
    if (!r) return std::unexpected(r.error());
    tag_ids.push_back(id);
    out.tag_names.push_back(std::move(name));
  }

  const auto tag_table = zipf_table(tag_ids.size());
  const auto notebook_table = zipf_table(notebook_ids.size());
  out.note_ids.reserve(options.notes);
  // Spreads the second saves evenly: 1000 notes give 1000 / 20 = 50, so notes 49, 99 and so on to
  // 999, 20 in all. With 20 notes or fewer the step is 1 and every note is saved twice.
  const size_t history_every = std::max<size_t>(options.notes / std::min<size_t>(20, options.notes), 1);

  Json previous_doc;
  Json previous_title;
  for (size_t i = 0; i < options.notes; ++i) {
    const std::string id = record_id(rng);
    // Half the notes are English, a quarter Russian and a quarter Romanian.
    const int language = static_cast<int>(rng.below(10) < 5 ? 0 : rng.below(2) + 1);
    const size_t length = note_length(rng);

    // Paragraphs of a few hundred bytes; now and then a link to an earlier note or a task item.
    Json content = Json::array();
    size_t written = 0;
    while (written < length) {
      size_t chunk = std::min<size_t>(length - written, rng.between(200, 900));
      std::string text = generate_prose(rng, language, chunk);
      // Counts the real size, overrun included, so the last paragraph is cut to what is left and
      // the loop ends.
      written += text.size();
      out.text_bytes += text.size();
      Json inline_nodes = Json::array({text_node(std::move(text))});
      // The first note has nothing to link to, and below() needs a positive bound, so the empty
      // check must come first.
      if (!out.note_ids.empty() && rng.below(8) == 0) {
        const std::string& target = out.note_ids[rng.below(out.note_ids.size())];
        inline_nodes.push_back(text_node(" "));
        inline_nodes.push_back(Json{{"type", "text"},
                                    {"text", "see also"},
                                    {"marks", Json::array({{{"type", "link"},
                                                            {"attrs", {{"href", "t4vlen://note/" + target}}}}})}});
        ++out.links;
      }
      // The task list lands before the paragraph just drawn, and its text is not counted in
      // `written`.
      if (rng.below(15) == 0) {
        content.push_back(Json{{"type", "taskList"},
                               {"content", Json::array({{{"type", "taskItem"},
                                                         {"attrs", {{"checked", rng.below(2) == 0}}},
                                                         {"content", Json::array({paragraph(Json::array(
                                                                         {text_node(generate_prose(rng, language, 40))}))})}}})}});
      }
      content.push_back(paragraph(std::move(inline_nodes)));
    }

    Json note{{"id", id},
              {"format", "t4vlen-note"},
              {"v", 1},
              {"title", generate_prose(rng, language, rng.between(8, 60))},
              {"notebook", notebook_ids[zipf(rng, notebook_table)]}};
    const int64_t created = created_epoch + static_cast<int64_t>(rng.below(static_cast<uint64_t>(span_ms)));
    note["created"] = created;
    note["updated"] = created + static_cast<int64_t>(rng.below(90ull * 24 * 3600 * 1000));

    Json tags = Json::array();
    // Up to five draws, but the popular tags come up repeatedly and repeats are dropped, so a note
    // may end with fewer.
    for (uint64_t t = rng.below(6); t > 0; --t) {
      const std::string& tag = tag_ids[zipf(rng, tag_table)];
      if (std::find(tags.begin(), tags.end(), Json(tag)) == tags.end()) tags.push_back(tag);
    }
    note["tags"] = std::move(tags);

    if (rng.below(12) == 0) {
      std::string sha = blob_sha(rng);
      std::string name = fmt::format("scan-{}.jpg", i);
      content.push_back(Json{{"type", "attachment"}, {"attrs", {{"blob", sha}, {"name", name}}}});
      // Referenced but not stored: the benchmark measures the note path, not attachment text.
      note["resources"] = Json::array(
          {{{"sha256", sha}, {"mime", "image/jpeg"}, {"name", name}, {"size", 20000 + rng.below(500000)}, {"missing", true}}});
      ++out.attachments;
    }
    // One note in twenty repeats the one before it, so the duplicates finder has groups to find.
    if (!previous_doc.is_null() && rng.below(20) == 0) {
      // Only the content and title are copied; id, notebook, dates and tags stay the note's own.
      // The note before may itself be a copy, so a group can have more than two members.
      content = previous_doc["content"];
      note["title"] = previous_title;
    }
    note["doc"] = Json{{"type", "doc"}, {"content", std::move(content)}};
    // Taken from the note, because `content` has just been moved from.
    previous_doc = note["doc"];
    previous_title = note["title"];
    if (rng.below(25) == 0) {
      note["pinned"] = true;
      ++out.pinned;
    }
    if (rng.below(20) == 0) {
      // One second after the last update, so the deletion is the latest of the note's dates.
      note["deletedAt"] = note["updated"].get<int64_t>() + 1000;
      ++out.trashed;
    }

    if (auto w = write_note_locked(vault, note); !w) return std::unexpected(w.error());
    if (i % history_every == history_every - 1) {
      // Saved again through the writer with history, so the first version lands in a slot.
      Json changed = note;
      // Only the copy is renamed. `previous_title` keeps the first title, so a repeat of this note
      // shares its text but not the "(edited)" ending.
      changed["title"] = note["title"].get<std::string>() + " (edited)";
      std::lock_guard lock(note_write_lock());
      if (auto s = store_note(vault, std::move(changed)); !s) return std::unexpected(s.error());
      ++out.history_slots;
    }
    // Added only once the note is written, so links never name a note that failed to be stored or
    // the note itself.
    out.note_ids.push_back(id);
  }
  return out;
}

}  // namespace orvik::bench
