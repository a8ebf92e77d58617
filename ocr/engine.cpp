#include "engine.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <vector>

#include "image.hpp"
#include "languages.hpp"
#include "lines.hpp"

namespace tavlen {

namespace {

// Settings that can only be given when the models load: Tesseract's own messages go nowhere, and
// the language models' word lists stay on, so that recognition prefers real words.
const std::vector<std::string> kInitNames = {"debug_file", "load_system_dawg", "load_freq_dawg"};
const std::vector<std::string> kInitValues = {"/dev/null", "1", "1"};

std::vector<RecognizedLine> text_lines(tesseract::TessBaseAPI& api) {
  std::vector<RecognizedLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  do {
    if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!text) continue;
    lines.push_back({text.get(), confidence_fraction(it->Confidence(tesseract::RIL_TEXTLINE))});
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  if (api_) api_->End();
}

bool Engine::start() {
  if (state_ != State::NotStarted) return state_ == State::Ready;
  state_ = State::Failed;
  const std::filesystem::path folder = tessdata_folder();
  const std::vector<std::string> codes = choose_languages(installed_languages(folder));
  if (codes.empty()) return false;
  api_ = std::make_unique<tesseract::TessBaseAPI>();
  // The LSTM engine is Tesseract's most accurate; the folder is passed explicitly so that the
  // models loaded are the ones the language choice saw.
  if (api_->Init(folder.c_str(), tesseract_language_text(codes).c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                 &kInitNames, &kInitValues, false) != 0)
    return false;
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  state_ = State::Ready;
  return true;
}

std::optional<std::string> Engine::recognize(const std::filesystem::path& path) {
  try {
    PixPtr pix = load_image(path);
    if (!pix || !start()) return std::nullopt;
    api_->SetImage(pix.get());
    std::optional<std::string> text;
    if (api_->Recognize(nullptr) == 0) text = join_confident_lines(text_lines(*api_));
    api_->Clear();
    return text;
  } catch (...) {  // memory exhausted in a huge picture: this file fails, the next ones still run
    if (api_) api_->Clear();
    return std::nullopt;
  }
}

}  // namespace tavlen
