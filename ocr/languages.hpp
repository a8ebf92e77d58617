// Which of Tesseract's language models the program asks for.
//
// The program prefers Russian, then English, named as locale codes. Each maps to the Tesseract
// model that reads it; English also brings Romanian's model when it is installed, because the
// English model alone loses the Romanian letters (ă, â, î, ș, ț) of this program's third language.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavlen {

// The preferred recognition languages, in order.
inline const std::vector<std::string> kPreferredLanguages = {"ru-RU", "en-US"};

// The folder Tesseract reads language data from: TESSDATA_PREFIX when it is set and not empty,
// else the folder the build was configured with.
std::filesystem::path tessdata_folder();

// The "supported languages" query: the language codes that have a "<code>.traineddata" file in
// `folder`. Errors: "listing <folder>: <error>" when the folder cannot be read.
std::expected<std::set<std::string>, std::string> installed_languages(const std::filesystem::path& folder);

// Tesseract model codes to load, in order of preference. A failed query gives both preferred
// languages ("rus", "eng"); otherwise each preferred language whose model is installed, with
// "ron" after "eng" when installed. May be empty: then nothing can be recognised.
std::vector<std::string> choose_languages(const std::expected<std::set<std::string>, std::string>& installed);

// The codes joined with '+', as Tesseract takes several languages.
std::string tesseract_language_text(const std::vector<std::string>& codes);

}  // namespace tavlen
