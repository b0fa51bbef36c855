/*
 * Encodes one page bitmap as an 8-bit RGB PNG through libpng. write_page_png owns the FILE and the
 * ErrorSlot; encode drives libpng, and a libpng error fills the slot in on_png_error and jumps
 * back into encode, which frees the structs and returns false.
 */
#include "tools/pdf/pdf_png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <png.h>
#include <string>
#include <zlib.h>

#include "core/sandbox.h"

namespace pennorak::tools {
namespace {

struct ErrorSlot {
  std::string text;
};

void on_png_error(png_structp png, png_const_charp msg) {
  auto* slot = static_cast<ErrorSlot*>(png_get_error_ptr(png));
  if (slot) slot->text = msg ? msg : "png error";
  png_longjmp(png, 1);
}

// An empty handler keeps libpng from printing warnings to stderr, as its default handler does.
void on_png_warning(png_structp, png_const_charp) {}

// Plain C body: nothing with a destructor may live across the setjmp.
bool encode(FILE* f, const PageBitmap& bmp, ErrorSlot* slot) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, slot, on_png_error, on_png_warning);
  if (!png) {
    slot->text = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    slot->text = "out of memory";
    return false;
  }
  // Reached a second time when on_png_error jumps here; the slot then already holds the text.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bmp.width), static_cast<png_uint_32>(bmp.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Memory order of a 32-bit cairo pixel on little-endian: B, G, R, unused.
  png_set_bgr(png);
  // On writing, this drops the fourth byte of a pixel: a 100-pixel row is read as 400 bytes and
  // stored as 300.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < bmp.height; ++y)
    png_write_row(png, const_cast<png_bytep>(bmp.data + static_cast<std::size_t>(y) * bmp.stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

TextResult<void> write_page_png(const std::filesystem::path& path, const PageBitmap& bitmap) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return std::unexpected(core::os_error_text(errno));
  // stdio uses this buffer until fclose, so no return may come between setvbuf and the close.
  static thread_local char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  ErrorSlot slot;
  bool ok = encode(f, bitmap, &slot);
  int write_err = std::ferror(f) ? errno : 0;
  // fclose flushes the last buffered bytes, so its failure counts even after a good encode.
  if (std::fclose(f) != 0 && ok) return std::unexpected(core::os_error_text(errno));
  if (!ok) return std::unexpected(slot.text);
  if (write_err) return std::unexpected(core::os_error_text(write_err));
  return {};
}

}  // namespace pennorak::tools
