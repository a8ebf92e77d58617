#include "image.hpp"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>

#include "orientation.hpp"

namespace tavlen {

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

namespace {

bool read_regular_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

const l_uint8* bytes_of(const std::string& data) { return reinterpret_cast<const l_uint8*>(data.data()); }

bool is_heif(const std::string& data) {
  return heif_check_filetype(bytes_of(data), static_cast<int>(std::min<size_t>(data.size(), 4096))) ==
         heif_filetype_yes_supported;
}

// Holds libheif's objects for one decode and releases them in any case.
struct HeifDecode {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifDecode() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (context) heif_context_free(context);
  }
};

// The primary image with its rotation and mirroring applied, as 32-bit RGB (RGBA with alpha).
PixPtr decode_heif(const std::string& data) {
  static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
  if (!initialised) return nullptr;
  HeifDecode d;
  if (!d.context) return nullptr;
  // Tiles decode on this thread: the caller may run many of these programs at once.
  heif_context_set_max_decoding_threads(d.context, 0);
  if (heif_context_read_from_memory_without_copy(d.context, data.data(), data.size(), nullptr).code != heif_error_Ok)
    return nullptr;
  if (heif_context_get_primary_image_handle(d.context, &d.handle).code != heif_error_Ok) return nullptr;
  const bool alpha = heif_image_handle_has_alpha_channel(d.handle) != 0;
  if (heif_decode_image(d.handle, &d.image, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok)
    return nullptr;
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(d.image, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(d.image, heif_channel_interleaved);
  const int height = heif_image_get_height(d.image, heif_channel_interleaved);
  if (!plane || width <= 0 || height <= 0) return nullptr;
  PixPtr pix(pixCreate(width, height, 32));
  if (!pix) return nullptr;
  if (alpha) pixSetSpp(pix.get(), 4);
  const int channels = alpha ? 4 : 3;
  l_uint32* data_out = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = plane + static_cast<size_t>(y) * stride;
    l_uint32* out = data_out + static_cast<size_t>(y) * wpl;
    for (int x = 0; x < width; ++x, in += channels)
      composeRGBAPixel(in[0], in[1], in[2], alpha ? in[3] : 255, &out[x]);
  }
  return pix;
}

// The largest JPEG decoder reduction (1, 2, 4 or 8) that still leaves at least kMaxPixels, so a
// huge photo is never held at full size while the final scaling keeps as much detail as allowed.
int jpeg_reduction(long long width, long long height) {
  int reduction = 1;
  for (int r : {2, 4, 8})
    if ((width / r) * (height / r) >= kMaxPixels) reduction = r;
  return reduction;
}

PixPtr decode_with_leptonica(const std::string& data, bool& is_jpeg) {
  l_int32 format = 0, width = 0, height = 0;
  if (pixReadHeaderMem(bytes_of(data), data.size(), &format, &width, &height, nullptr, nullptr, nullptr) != 0)
    return nullptr;
  is_jpeg = format == IFF_JFIF_JPEG;
  if (is_jpeg)
    return PixPtr(pixReadMemJpeg(bytes_of(data), data.size(), 0, jpeg_reduction(width, height), nullptr, 0));
  return PixPtr(pixReadMem(bytes_of(data), data.size()));
}

// Each step answers a new bitmap, a clone of its input when it had nothing to do (the same object
// with one more reference), or null on failure.
template <typename Step>
bool replace_with(PixPtr& pix, Step step) {
  Pix* next = step(pix.get());
  if (!next) return false;
  if (next == pix.get()) pixDestroy(&next);  // drops the clone's reference
  else pix.reset(next);
  return true;
}

bool flatten(PixPtr& pix) {
  if (pixGetColormap(pix.get()) &&
      !replace_with(pix, [](Pix* p) { return pixRemoveColormap(p, REMOVE_CMAP_BASED_ON_SRC); }))
    return false;
  if (pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4 && !replace_with(pix, pixRemoveAlpha))
    return false;
  return true;
}

bool scale_down(PixPtr& pix) {
  const long long pixels = static_cast<long long>(pixGetWidth(pix.get())) * pixGetHeight(pix.get());
  if (pixels <= kMaxPixels) return true;
  const auto factor = static_cast<l_float32>(std::sqrt(static_cast<double>(kMaxPixels) / static_cast<double>(pixels)));
  return replace_with(pix, [factor](Pix* p) { return pixScale(p, factor, factor); });
}

// EXIF orientations 2 to 8 as the turns and mirrorings that make the picture upright.
bool make_upright(PixPtr& pix, int orientation) {
  auto rotate = [](int quarter_turns_clockwise) {
    return [quarter_turns_clockwise](Pix* p) { return pixRotateOrth(p, quarter_turns_clockwise); };
  };
  auto mirror_left_right = [](Pix* p) { return pixFlipLR(nullptr, p); };
  auto mirror_top_bottom = [](Pix* p) { return pixFlipTB(nullptr, p); };
  switch (orientation) {
    case 2: return replace_with(pix, mirror_left_right);
    case 3: return replace_with(pix, rotate(2));
    case 4: return replace_with(pix, mirror_top_bottom);
    case 5: return replace_with(pix, rotate(1)) && replace_with(pix, mirror_left_right);   // transpose
    case 6: return replace_with(pix, rotate(1));
    case 7: return replace_with(pix, rotate(1)) && replace_with(pix, mirror_top_bottom);   // transverse
    case 8: return replace_with(pix, rotate(3));
    default: return true;
  }
}

}  // namespace

PixPtr load_image(const std::filesystem::path& path) {
  std::string data;
  if (!read_regular_file(path, data) || data.empty()) return nullptr;
  bool is_jpeg = false;
  PixPtr pix = is_heif(data) ? decode_heif(data) : decode_with_leptonica(data, is_jpeg);
  if (!pix || !flatten(pix) || !scale_down(pix)) return nullptr;
  if (is_jpeg && !make_upright(pix, jpeg_exif_orientation(data))) return nullptr;
  return pix;
}

}  // namespace tavlen
