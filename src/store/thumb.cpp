// PNG thumbnails: libspng decodes and encodes (plain error codes, no longjmp),
// stb_image_resize scales with a triangle (bilinear) filter.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>
#include <stb_image_resize.h>

#include "store/content.h"

namespace corvane::store {

namespace {

// Frees the libspng context on every return path of the functions below.
struct CtxDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxDeleter>;

base::Error pngError(int rc) { return base::Error(std::string("png: ") + spng_strerror(rc)); }

// Thumbnail size for a w × h source: the longer side becomes kThumbMaxSide,
// the other scaled by integer division and kept at least 1.
std::pair<int64_t, int64_t> thumbSize(int64_t w, int64_t h) {
  // Example: were kThumbMaxSide 200, a 1000 × 3 source gives 200 × (3·200/1000 = 0), raised to 1.
  if (w <= kThumbMaxSide && h <= kThumbMaxSide) return {w, h};
  int64_t tw, th;
  if (w < h) {
    tw = w * kThumbMaxSide / h;
    th = kThumbMaxSide;
  } else {
    tw = kThumbMaxSide;
    th = h * kThumbMaxSide / w;
  }
  return {std::max<int64_t>(tw, 1), std::max<int64_t>(th, 1)};
}

}  // namespace

// pixels must hold w × h 8-bit RGBA pixels of 4 bytes each; rc carries each step's code on, so the
// first failure skips the remaining steps.
base::Result<Bytes> encodePNG(std::span<const uint8_t> pixels, uint32_t w, uint32_t h) {
  CtxPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Fail("png: out of memory");
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return std::unexpected(pngError(rc));
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return std::unexpected(pngError(err != 0 ? err : SPNG_EINTERNAL));
  // The encoder's buffer now belongs to the caller; owned frees it with free after it is copied
  // into Bytes.
  std::unique_ptr<void, decltype(&std::free)> owned(buf, &std::free);
  auto* b = static_cast<const uint8_t*>(buf);
  return Bytes(b, b + len);
}

// The header is read before decoding, so empty and oversized images are rejected before the pixel
// buffer is allocated; both sides fit in 32 bits, so w * h fits in 64 bits.
base::Result<Thumbnail> makeThumb(std::span<const uint8_t> png) {
  CtxPtr ctx(spng_ctx_new(0));
  if (!ctx) return base::Fail("png: out of memory");
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  if (rc != 0) return std::unexpected(pngError(rc));
  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return std::unexpected(pngError(rc));
  const uint64_t w = ihdr.width, h = ihdr.height;
  if (w == 0 || h == 0) return base::Fail("empty image");
  if (w * h > kMaxImagePixels) return base::Fail("image too large");

  size_t need = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &need);
  if (rc != 0) return std::unexpected(pngError(rc));
  std::vector<uint8_t> src(need);
  // SPNG_DECODE_TRNS turns a transparency chunk into alpha, so every source format ends up as
  // RGBA8.
  rc = spng_decode_image(ctx.get(), src.data(), src.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return std::unexpected(pngError(rc));

  auto [tw, th] = thumbSize(static_cast<int64_t>(w), static_cast<int64_t>(h));
  std::vector<uint8_t> dst;
  // A source that is already small enough is re-encoded without scaling, so the thumbnail is
  // always an RGBA PNG.
  if (static_cast<uint64_t>(tw) == w && static_cast<uint64_t>(th) == h) {
    dst = std::move(src);
  } else {
    dst.resize(static_cast<size_t>(tw) * static_cast<size_t>(th) * 4);
    // Alpha-weighted resampling on straight (non-premultiplied) RGBA, no sRGB conversion.
    int ok = stbir_resize_uint8_generic(src.data(), static_cast<int>(w), static_cast<int>(h), 0, dst.data(),
                                        static_cast<int>(tw), static_cast<int>(th), 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                        STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    // A stride of 0 means tightly packed rows; there are 4 channels with alpha in channel 3, and
    // flags 0 keep alpha weighting on.
    if (ok == 0) return base::Fail("scale image: out of memory");
  }
  CORVANE_TRY(Bytes out, encodePNG(dst, static_cast<uint32_t>(tw), static_cast<uint32_t>(th)));
  // Carries the source's dimensions, not the thumbnail's.
  return Thumbnail{std::move(out), static_cast<int64_t>(w), static_cast<int64_t>(h)};
}

}  // namespace corvane::store
