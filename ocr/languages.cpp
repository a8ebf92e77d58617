/*
 * Turns the model files found in a folder into the language text for Tesseract.
 * installed_languages() lists the folder, choose_languages() checks the preferred locales against
 * that list, and tesseract_language_text() joins the outcome. A failed listing is passed on as a
 * value, so that choose_languages() can still answer with a fallback.
 */
#include "languages.hpp"

#include <cstdlib>
#include <system_error>

#ifndef TAVLEN_DEFAULT_TESSDATA
#define TAVLEN_DEFAULT_TESSDATA "/usr/share/tesseract-ocr/5/tessdata"
#endif

namespace tavlen {

namespace {

struct ModelsOfLanguage {
  std::string locale;
  std::string model;                    // required: without it the language is not offered
  std::vector<std::string> companions;  // loaded beside it when installed
};

// Built on first use and never changed, so the pointers models_of() hands out stay valid.
const std::vector<ModelsOfLanguage>& models_of_languages() {
  static const std::vector<ModelsOfLanguage> table = {
      {"ru-RU", "rus", {}},
      {"en-US", "eng", {"ron"}},
  };
  return table;
}

const ModelsOfLanguage* models_of(const std::string& locale) {
  for (const auto& entry : models_of_languages())
    if (entry.locale == locale) return &entry;
  return nullptr;
}

constexpr std::string_view kDataSuffix = ".traineddata";

}  // namespace

std::filesystem::path tessdata_folder() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix && *prefix) return prefix;
  return TAVLEN_DEFAULT_TESSDATA;
}

std::expected<std::set<std::string>, std::string> installed_languages(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("listing " + folder.string() + ": " + ec.message());
  std::set<std::string> codes;
  // On an error increment(ec) turns the iterator into the end iterator, so only the check after
  // the loop tells a broken listing from a complete one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The strict comparison skips a file named just ".traineddata", which would give an empty
    // code.
    if (name.size() > kDataSuffix.size() && name.ends_with(kDataSuffix))
      codes.insert(name.substr(0, name.size() - kDataSuffix.size()));
  }
  if (ec) return std::unexpected("listing " + folder.string() + ": " + ec.message());
  return codes;
}

std::vector<std::string> choose_languages(const std::expected<std::set<std::string>, std::string>& installed) {
  std::vector<std::string> codes;
  for (const auto& locale : kPreferredLanguages) {
    const ModelsOfLanguage* models = models_of(locale);
    if (!models) continue;
    // With no list to check against, only the main models are named; companions are optional and
    // might be missing.
    if (!installed) {
      codes.push_back(models->model);
      continue;
    }
    // Installed eng and ron give both codes, while ron alone gives none.
    if (!installed->contains(models->model)) continue;
    codes.push_back(models->model);
    for (const auto& companion : models->companions)
      if (installed->contains(companion)) codes.push_back(companion);
  }
  return codes;
}

std::string tesseract_language_text(const std::vector<std::string>& codes) {
  std::string text;
  for (const auto& code : codes) {
    if (!text.empty()) text += '+';
    text += code;
  }
  return text;
}

}  // namespace tavlen
