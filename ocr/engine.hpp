// Text recognition of image files on Tesseract.
//
// One Engine serves a whole run of the program: Tesseract's models are loaded once, on the first
// file that is a readable image, and reused for every later file. Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

namespace tavlen {

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The recognised text of one image file: its confident lines joined by line breaks, possibly
  // empty. Nothing when the file cannot be read as an image, no language data can be loaded, or
  // recognition fails. Reports nothing.
  std::optional<std::string> recognize(const std::filesystem::path& path);

 private:
  enum class State { NotStarted, Ready, Failed };
  bool start();

  std::unique_ptr<tesseract::TessBaseAPI> api_;
  State state_ = State::NotStarted;
};

}  // namespace tavlen
