#include "tools/ooxml/zip_archive.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/file_read.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/pages_ahead.h"
#include "tools/ooxml/zip_records.h"
#include "core/sandbox.h"
#include "core/work_pool.h"
#include "util/result.h"
#include "util/read_all_at.h"
#include "util/unicode.h"
#include "util/write_all.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::uint16_t kZstdMethod = 93;
constexpr std::size_t kChunk = 1 << 16;

// More deflated bytes than deflate ever takes for `size` bytes of text: a
// directory that says so is not believed for a whole read.
bool more_than_deflate_takes(std::uint64_t packed, std::uint64_t size) { return packed > size + size / 64 + 1024; }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string archive_error(zip_t* z) { return zip_strerror(z); }

// An encrypted Word, Excel or PowerPoint file is an OLE compound file, not a
// ZIP archive; its directory names the EncryptedPackage stream (in UTF-16).
bool is_encrypted_package(int fd) {
  static constexpr unsigned char kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  unsigned char head[8];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kOle, 8) != 0)
    return false;
  std::string needle;
  for (char c : std::string_view("EncryptedPackage")) {
    needle += c;
    needle += '\0';
  }
  std::vector<char> buf(kChunk + needle.size());
  std::size_t kept = 0;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data() + kept, kChunk, at);
    if (n <= 0) return false;
    at += n;
    std::string_view window(buf.data(), kept + static_cast<std::size_t>(n));
    if (window.find(needle) != std::string_view::npos) return true;
    kept = std::min(window.size(), needle.size() - 1);
    std::memmove(buf.data(), window.data() + window.size() - kept, kept);
  }
}

// The stat of a deflated, unencrypted entry whose deflated bytes can be
// believed for a whole read; nothing for any other (read the usual way).
std::optional<zip_stat_t> deflated_stat(zip_t* z, std::uint64_t index, std::uint64_t size) {
  zip_stat_t zs;
  zip_stat_init(&zs);
  constexpr auto kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
  if (size < kChunk || zip_stat_index(z, index, 0, &zs) != 0 || (zs.valid & kNeeded) != kNeeded ||
      zs.comp_method != ZIP_CM_DEFLATE || zs.encryption_method != ZIP_EM_NONE ||
      more_than_deflate_takes(zs.comp_size, size))
    return std::nullopt;
  return zs;
}

// Up to `want` bytes of an open entry read into p: fewer where it ends
// first; false where the read fails.
bool read_up_to(zip_file_t* f, char* p, std::size_t want, std::size_t& got) {
  got = 0;
  while (got < want) {
    const zip_int64_t n = zip_fread(f, p + got, want - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The entry's deflated bytes, read into pages not cleared first: each is
// written once, by the read.
std::expected<std::string, std::string> packed_bytes(zip_t* z, std::uint64_t index, const zip_stat_t& zs) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, index, ZIP_FL_COMPRESSED));
  if (!f) return std::unexpected(archive_error(z));
  std::string packed;
  std::size_t got = 0;
  bool failed = false;
  // Room, untouched until used, for an edit made in these bytes to grow
  // them without moving them.
  packed.reserve(zs.comp_size + zs.comp_size / 64 + (64 << 10));
  const std::size_t size = zs.comp_size;
  packed.resize_and_overwrite(size, [&](char* p, std::size_t) {
    failed = !read_up_to(f.get(), p, size, got);
    return got;
  });
  if (failed) return std::unexpected(std::string(zip_file_strerror(f.get())));
  return packed;
}

// A large deflated entry's stored bytes, inflated in one piece by
// libdeflate (inflate_packed), several times faster than piece by piece;
// nothing for any other entry (read the usual way then).
std::optional<std::expected<ZipReader::Packed, std::string>> packed_whole(zip_t* z, std::uint64_t index,
                                                                         std::uint64_t size) {
  const auto zs = deflated_stat(z, index, size);
  if (!zs) return std::nullopt;
  PNK_TRY(std::string packed, packed_bytes(z, index, *zs));
  return ZipReader::Packed{std::move(packed), size, zs->crc};
}

}  // namespace

std::expected<std::string, std::string> inflate_packed(const ZipReader::Packed& entry) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                      libdeflate_free_decompressor);
  if (!d) return std::unexpected(std::string("Malloc failure"));
  std::string out;
  libdeflate_result result = LIBDEFLATE_BAD_DATA;
  std::size_t produced = 0;
  out.resize_and_overwrite(entry.size, [&](char* p, std::size_t n) {
    const PagesAhead ahead(p, n);
    result = libdeflate_deflate_decompress(d.get(), entry.packed.data(), entry.packed.size(), p, n, &produced);
    return result == LIBDEFLATE_SUCCESS ? produced : 0;
  });
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return std::unexpected(std::string("entry larger than its stated size"));
  if (result != LIBDEFLATE_SUCCESS) return std::unexpected(std::string("Compressed data invalid"));
  if (produced != entry.size) return std::unexpected(std::string("entry shorter than its stated size"));
  if (crc32_of(out) != entry.crc) return std::unexpected(std::string("CRC error"));
  return out;
}

struct PackedPieces::State {
  inflate_state isal;
  // Read from the archive: its stored bytes a piece at a time.
  std::unique_ptr<zip_file_t, FileCloser> file;
  std::string in;
  std::uint64_t in_left = 0;
  ZipReader::Packed entry;
};

PackedPieces::PackedPieces() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->isal);
  state_->isal.crc_flag = ISAL_DEFLATE;
}

PackedPieces::PackedPieces(const ZipReader::Packed& entry) : PackedPieces() {
  entry_ = &entry;
  state_->isal.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(entry.packed.data()));
  state_->isal.avail_in = static_cast<std::uint32_t>(entry.packed.size());
}

std::optional<std::expected<std::unique_ptr<PackedPieces>, std::string>> PackedPieces::from(const ZipReader& zip,
                                                                                           std::uint64_t index) {
  auto st = zip.info(index);
  if (!st) return std::unexpected(st.error());
  const auto zs = deflated_stat(zip.z_.get(), index, st->size);
  if (!zs) return std::nullopt;
  std::unique_ptr<PackedPieces> out(new PackedPieces());
  State& state = *out->state_;
  state.file.reset(zip_fopen_index(zip.z_.get(), index, ZIP_FL_COMPRESSED));
  if (!state.file) return std::unexpected(archive_error(zip.z_.get()));
  state.in_left = zs->comp_size;
  state.entry = ZipReader::Packed{{}, st->size, zs->crc};
  out->entry_ = &state.entry;
  return out;
}

PackedPieces::~PackedPieces() = default;

std::expected<bool, std::string> PackedPieces::pull(std::string& out, std::size_t most) {
  if (ended_) return false;
  inflate_state& s = state_->isal;
  // The next piece of the stored bytes, once those given are taken.
  if (state_->file && s.avail_in == 0 && state_->in_left > 0) {
    constexpr std::size_t kIn = 1 << 20;
    std::string& in = state_->in;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kIn, state_->in_left));
    std::size_t got = 0;
    bool failed = false;
    in.resize_and_overwrite(want, [&](char* p, std::size_t) {
      failed = !read_up_to(state_->file.get(), p, want, got);
      return got;
    });
    if (failed) return std::unexpected(std::string(zip_file_strerror(state_->file.get())));
    // Short, the stream ends here, and the inflating tells what it lacks.
    state_->in_left = got < want ? 0 : state_->in_left - got;
    s.next_in = reinterpret_cast<std::uint8_t*>(in.data());
    s.avail_in = static_cast<std::uint32_t>(in.size());
  }
  const ZipReader::Packed& entry = *entry_;
  if (s.block_state == ISAL_BLOCK_FINISH) {
    ended_ = true;
    if (done_ != entry.size) return std::unexpected(std::string("entry shorter than its stated size"));
    if (crc_ != entry.crc) return std::unexpected(std::string("CRC error"));
    return false;
  }
  // Never past the stated size: one byte more tells an entry larger than it.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(most, entry.size - done_ + 1));
  const std::size_t had = out.size();
  const std::uint32_t had_in = s.avail_in;
  int code = ISAL_DECOMP_OK;
  out.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
    s.next_out = reinterpret_cast<std::uint8_t*>(p + had);
    s.avail_out = static_cast<std::uint32_t>(room);
    code = isal_inflate(&s);
    return had + (room - s.avail_out);
  });
  const std::size_t made = out.size() - had;
  if (code != ISAL_DECOMP_OK) return std::unexpected(std::string("Compressed data invalid"));
  if (done_ + made > entry.size) return std::unexpected(std::string("entry larger than its stated size"));
  if (made == 0 && s.avail_in == had_in && s.block_state != ISAL_BLOCK_FINISH)
    return std::unexpected(std::string("Compressed data invalid"));
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const std::uint8_t*>(out.data() + had), made);
  done_ += made;
  return true;
}

void ZipReader::Closer::operator()(zip* z) const { zip_discard(z); }

std::expected<ZipReader, std::string> ZipReader::from_fd(int fd, const PackageLimits& limits) {
  struct stat file;
  if (::fstat(fd, &file) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(core::os_error_text(err));
  }
  if (!S_ISREG(file.st_mode)) {
    ::close(fd);
    return std::unexpected(core::SandboxError::not_regular_file().text());
  }
  if (is_encrypted_package(fd)) {
    ::close(fd);
    return std::unexpected(std::string(kPasswordProtectedText));
  }
  int code = 0;
  zip_t* z = zip_fdopen(fd, 0, &code);
  if (!z) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  ZipReader r;
  r.z_.reset(z);
  r.limits_ = limits;
  r.file_size_ = static_cast<std::uint64_t>(std::max<off_t>(file.st_size, 1));
  if (auto ok = r.check_limits(r.file_size_); !ok)
    return std::unexpected(ok.error());
  return r;
}

// Judged on the sizes the central directory states; read() holds every
// entry to its stated size, so a lying entry cannot slip past.
std::expected<void, std::string> ZipReader::check_limits(std::uint64_t file_size) const {
  const std::uint64_t count = size();
  if (count > limits_.max_entries)
    return std::unexpected("archive has " + std::to_string(count) + " entries, more than the limit of " +
                           std::to_string(limits_.max_entries));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_.get(), i, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(archive_error(z_.get()));
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    // Added only once it fits, so stated sizes near 2^64 cannot wrap the sum.
    if (size > limits_.max_total_bytes - total)
      return std::unexpected("archive expands to more than " + std::to_string(limits_.max_total_bytes) +
                             " bytes; refusing to open it");
    total += size;
    if (size > limits_.ratio_min_bytes && size / std::max<std::uint64_t>(packed, 1) > limits_.max_ratio)
      return std::unexpected("entry " + util::to_utf8_lossy(st.name ? st.name : "") + " expands more than " +
                             std::to_string(limits_.max_ratio) + " times; refusing to open a likely zip bomb");
  }
  if (total > limits_.ratio_min_bytes && total / file_size > limits_.max_ratio)
    return std::unexpected("archive expands more than " + std::to_string(limits_.max_ratio) +
                           " times its size; refusing to open a likely zip bomb");
  return {};
}

std::expected<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path, const PackageLimits& limits) {
  auto opened = core::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  return from_fd(opened->release(), limits);
}

std::uint64_t ZipReader::size() const {
  zip_int64_t n = zip_get_num_entries(z_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipEntryInfo, std::string> ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_.get(), index, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(archive_error(z_.get()));
  ZipEntryInfo out;
  const char* name = zip_get_name(z_.get(), index, ZIP_FL_ENC_RAW);
  if (!name) return std::unexpected(archive_error(z_.get()));
  out.name = name;
  out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  out.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  out.method = (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<std::uint16_t>(st.comp_method) : 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(z_.get(), index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX)
    out.symlink = ((attrs >> 16) & S_IFMT) == S_IFLNK;
  return out;
}

std::expected<void, std::string> ZipReader::read(std::uint64_t index, const ZipSink& sink) const {
  auto st = info(index);
  if (!st) return std::unexpected(st.error());
  const bool zstd = st->method == kZstdMethod;
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z_.get(), index, zstd ? ZIP_FL_COMPRESSED : 0));
  if (!f) return std::unexpected(archive_error(z_.get()));
  std::vector<char> in(kChunk);
  std::uint64_t delivered = 0;
  auto deliver = [&](std::string_view chunk) -> std::expected<void, std::string> {
    delivered += chunk.size();
    if (delivered > st->size) return std::unexpected(std::string("entry larger than its stated size"));
    return sink(chunk);
  };
  if (!zstd) {
    while (true) {
      zip_int64_t n = zip_fread(f.get(), in.data(), in.size());
      if (n < 0) return std::unexpected(std::string(zip_file_strerror(f.get())));
      if (n == 0) break;
      if (auto r = deliver({in.data(), static_cast<std::size_t>(n)}); !r) return r;
    }
    if (delivered != st->size) return std::unexpected(std::string("entry shorter than its stated size"));
    return {};
  }
  zip_stat_t zs;
  zip_stat_init(&zs);
  zip_stat_index(z_.get(), index, 0, &zs);
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return std::unexpected(std::string("zstd: out of memory"));
  std::vector<char> out(ZSTD_DStreamOutSize());
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t last = 1;
  while (true) {
    zip_int64_t n = zip_fread(f.get(), in.data(), in.size());
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(f.get())));
    if (n == 0) break;
    ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(ds.get(), &ob, &ib);
      if (ZSTD_isError(last)) return std::unexpected("zstd: " + std::string(ZSTD_getErrorName(last)));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(ob.pos));
      if (auto r = deliver({out.data(), ob.pos}); !r) return r;
    }
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_inBuffer ib{nullptr, 0, 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return std::unexpected("zstd: " + std::string(ZSTD_getErrorName(last)));
    if (ob.pos == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(ob.pos));
    if (auto r = deliver({out.data(), ob.pos}); !r) return r;
  }
  if (last != 0) return std::unexpected(std::string("zstd: truncated frame"));
  if (delivered != st->size) return std::unexpected(std::string("entry shorter than its stated size"));
  if ((zs.valid & ZIP_STAT_CRC) && crc != zs.crc) return std::unexpected(std::string("CRC error"));
  return {};
}

std::expected<void, std::string> ZipReader::reserve_read(const ZipEntryInfo& entry) const {
  const std::string name = util::to_utf8_lossy(entry.name);
  if (entry.size > limits_.max_part_bytes)
    return std::unexpected("part " + name + " expands to " + std::to_string(entry.size) +
                           " bytes, more than the limit of " + std::to_string(limits_.max_part_bytes) +
                           " bytes for one part");
  if (entry.size > limits_.max_read_bytes - std::min(read_bytes_, limits_.max_read_bytes))
    return std::unexpected("reading part " + name + " would take the parts read from this package past " +
                           std::to_string(limits_.max_read_bytes) + " bytes; refusing to read more of it");
  read_bytes_ += entry.size;
  return {};
}

std::expected<void, std::string> ZipReader::reserve_read(std::uint64_t index) const {
  PNK_TRY(const auto entry, info(index));
  return reserve_read(entry);
}

std::expected<std::string, std::string> ZipReader::read_all(std::uint64_t index) const {
  auto st = info(index);
  if (!st) return std::unexpected(st.error());
  PNK_TRY_VOID(reserve_read(*st));
  return read_again(index);
}

std::optional<std::expected<ZipReader::Packed, std::string>> ZipReader::packed_again(std::uint64_t index) const {
  auto st = info(index);
  if (!st) return std::unexpected(st.error());
  return packed_whole(z_.get(), index, st->size);
}

std::expected<std::string, std::string> ZipReader::read_again(std::uint64_t index) const {
  auto st = info(index);
  if (!st) return std::unexpected(st.error());
  if (auto whole = packed_whole(z_.get(), index, st->size)) {
    if (!*whole) return std::unexpected(whole->error());
    return inflate_packed(**whole);
  }
  std::string out;
  out.reserve(st->size);
  auto r = read(index, [&](std::string_view chunk) -> std::expected<void, std::string> {
    out.append(chunk);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::optional<std::expected<void, std::string>> ZipReader::inflate_into(std::uint64_t index, char* out,
                                                                       std::size_t size,
                                                                       const InflateProgress& progress) const {
  const auto zs = deflated_stat(z_.get(), index, size);
  if (!zs || zs->size != size) return std::nullopt;
  PNK_TRY(std::string packed, packed_bytes(z_.get(), index, *zs));
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_DEFLATE;
  state->next_in = reinterpret_cast<std::uint8_t*>(packed.data());
  state->avail_in = static_cast<std::uint32_t>(packed.size());
  // Pieces of this size are handed on as they are inflated and summed.
  constexpr std::size_t kPiece = 1 << 20;
  std::atomic<std::size_t> written{0};
  const PagesAhead ahead(out, size, &written);
  std::size_t done = 0;
  std::uint32_t crc = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    const std::size_t room = std::min(kPiece, size - done);
    char spare = 0;
    state->next_out = reinterpret_cast<std::uint8_t*>(room ? out + done : &spare);
    state->avail_out = room ? static_cast<std::uint32_t>(room) : 1;
    const std::uint32_t had_in = state->avail_in;
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return std::unexpected(std::string("Compressed data invalid"));
    if (!room) {
      if (state->avail_out == 0) return std::unexpected(std::string("entry larger than its stated size"));
      if (state->block_state != ISAL_BLOCK_FINISH && state->avail_in == had_in)
        return std::unexpected(std::string("Compressed data invalid"));
      continue;
    }
    const std::size_t made = room - state->avail_out;
    if (made == 0 && state->avail_in == had_in && state->block_state != ISAL_BLOCK_FINISH)
      return std::unexpected(std::string("Compressed data invalid"));
    crc = crc32_gzip_refl(crc, reinterpret_cast<const std::uint8_t*>(out + done), made);
    done += made;
    written.store(done, std::memory_order_relaxed);
    if (made && !progress(done)) return std::unexpected(std::string("stopped"));
  }
  if (done != size) return std::unexpected(std::string("entry shorter than its stated size"));
  if (crc != zs->crc) return std::unexpected(std::string("CRC error"));
  return std::expected<void, std::string>{};
}

std::optional<std::vector<Stretch>> ZipReader::stretches(std::uint64_t index) const {
  zip_stat_t zs;
  zip_stat_init(&zs);
  constexpr auto kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                           ZIP_STAT_ENCRYPTION_METHOD;
  if (zip_stat_index(z_.get(), index, 0, &zs) != 0 || (zs.valid & kNeeded) != kNeeded ||
      zs.comp_method != ZIP_CM_DEFLATE || zs.encryption_method != ZIP_EM_NONE)
    return std::nullopt;
  zip_uint16_t length = 0;
  const zip_uint8_t* field =
      zip_file_extra_field_get_by_id(z_.get(), index, kStretchFieldId, 0, &length, ZIP_FL_CENTRAL);
  if (!field) return std::nullopt;
  // The deflated bytes are read whole: no more of them than the file holds
  // or than deflate ever takes for the text, whatever the directory says.
  if (zs.comp_size > file_size_ || more_than_deflate_takes(zs.comp_size, zs.size)) return std::nullopt;
  return parse_stretch_field({reinterpret_cast<const char*>(field), length}, zs.size, zs.comp_size,
                             static_cast<std::uint32_t>(zs.crc));
}

std::optional<std::expected<ZipReader::Stretched, std::string>> ZipReader::read_stretched(std::uint64_t index) const {
  auto stretches = this->stretches(index);
  if (!stretches) return std::nullopt;
  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(z_.get(), index, 0, &zs) != 0) return std::nullopt;
  auto entry = info(index);
  if (!entry) return std::unexpected(entry.error());
  // Within the limits whole reads keep; the read the usual way, where the
  // stretches fail, is the same read.
  if (auto fits = reserve_read(*entry); !fits) return std::unexpected(fits.error());
  // What is not read after all is not counted.
  auto failed = [&](auto result) -> std::optional<std::expected<Stretched, std::string>> {
    read_bytes_ -= std::min<std::uint64_t>(entry->size, read_bytes_);
    return result;
  };
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z_.get(), index, ZIP_FL_COMPRESSED));
  if (!f) return failed(std::unexpected(archive_error(z_.get())));
  Stretched out;
  out.packed.resize(zs.comp_size);
  std::size_t got = 0;
  if (!read_up_to(f.get(), out.packed.data(), out.packed.size(), got))
    return failed(std::unexpected(std::string(zip_file_strerror(f.get()))));
  if (got != out.packed.size()) return failed(std::nullopt);
  auto text = inflate_stretched(out.packed, *stretches);
  if (!text) return failed(std::nullopt);
  out.text = std::move(*text);
  out.stretches = std::move(*stretches);
  return out;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  zip_int64_t i = zip_name_locate(z_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> ZipReader::twice_named() const {
  std::unordered_set<std::string_view> names;
  for (std::uint64_t i = 0, n = size(); i < n; ++i) {
    const char* name = zip_get_name(z_.get(), i, ZIP_FL_ENC_RAW);
    if (name && !names.insert(name).second) return std::string(name);
  }
  return std::nullopt;
}

namespace {

int cancel_callback(zip_t*, void* state) {
  auto* flag = static_cast<const util::CancelFlag*>(state);
  return (*flag && (*flag)->is_cancelled()) ? 1 : 0;
}

void dos_time(std::time_t t, zip_uint16_t& time, zip_uint16_t& date) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) {  // the format's first day: 1980-01-01
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = 80;
  }
  time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
  date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

namespace {

// Adds the entries to an archive being written and closes it; the archive
// is freed either way.
std::expected<void, std::string> add_and_close(zip_t* z, const std::vector<ZipWriteEntry>& entries, std::time_t mtime,
                                               const util::CancelFlag& cancel) {
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    zip_discard(z);
    return std::unexpected(std::move(text));
  };
  zip_uint16_t dtime = 0, ddate = 0;
  dos_time(mtime, dtime, ddate);
  for (const auto& e : entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_file_create(e.source.c_str(), 0, -1, &err);
    if (!src) {
      std::string text = e.source.string() + ": " + zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(text);
    }
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return fail(archive_error(z));
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), dtime, ddate, 0) != 0)
      return fail(archive_error(z));
  }
  if (cancel) zip_register_cancel_callback_with_state(z, cancel_callback, nullptr, const_cast<util::CancelFlag*>(&cancel));
  if (zip_close(z) != 0) return fail(archive_error(z));
  return {};
}


// The commands every source of ours answers alike: its error, its end
// (the state is freed) and which commands it takes. The others go to the
// state's command(), which fails those it does not take.
template <class State>
zip_int64_t source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<State*>(state);
  switch (cmd) {
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return State::commands() | zip_source_make_command_bitmap(ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default: return s->command(data, len, cmd);
  }
}

zip_int64_t not_supported(zip_error_t& error) {
  zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
  return -1;
}

// Bytes already deflated, handed to libzip as a source that says so, so
// that it stores them as they are.
struct DeflatedBytes {
  DeflatedPart owned;
  const DeflatedPart* part = nullptr;  // owned, or a change's that outlives the archive
  std::vector<DeflatedPart::Run> runs;
  std::uint64_t packed_size = 0;
  std::size_t run = 0;
  std::uint64_t in_run = 0;
  zip_error_t error;

  static zip_int64_t commands() {
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, -1);
  }
  // Whether the file kept runs come from is no longer the version read;
  // the error is set so.
  bool changed() {
    if (!part->kept || part->kept->unchanged()) return false;
    zip_error_set(&error, ZIP_ER_CHANGED, 0);
    return true;
  }
  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        run = 0;
        in_run = 0;
        return changed() ? -1 : 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        std::size_t done = 0;
        while (done < len && run < runs.size()) {
          const auto& r = runs[run];
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, r.size - in_run));
          if (!r.kept) {
            std::memcpy(out + done, part->packed.data() + r.at + in_run, n);
          } else if (errno = 0; !part->kept || !part->kept->read(r.at + in_run, n, out + done)) {
            // The file cut short meanwhile reads as its end come early.
            if (errno) zip_error_set(&error, ZIP_ER_READ, errno);
            else zip_error_set(&error, ZIP_ER_EOF, 0);
            return -1;
          }
          done += n;
          if ((in_run += n) == r.size) {
            ++run;
            in_run = 0;
          }
        }
        // Checked again once all is read: a change meanwhile fails the write.
        if (run == runs.size() && done > 0 && changed()) return -1;
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = part->size;
        st->comp_size = packed_size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = part->crc;
        return sizeof(*st);
      }
      default: return not_supported(error);
    }
  }
};

// A very large entry deflated in stretches on several threads; nothing
// when it is not that large or a stretch fails.
std::optional<std::string> deflate_parallel(std::string_view bytes) {
  constexpr std::size_t kStretchBytes = 256 << 10;
  const std::size_t n = std::min<std::size_t>(8, bytes.size() / kStretchBytes);
  if (n < 2) return std::nullopt;
  std::vector<std::string> parts(n);
  std::vector<char> ok(n, 0);
  core::parallel_for(n, [&](std::size_t k) {
    const std::size_t begin = bytes.size() * k / n, end = bytes.size() * (k + 1) / n;
    try {
      ok[k] = deflate_stretch(bytes, begin, end, k + 1 == n, true, 1, parts[k]);
    } catch (const std::exception&) {
      ok[k] = 0;
    }
  });
  std::size_t total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!ok[k]) return std::nullopt;
    total += parts[k].size();
  }
  std::string out;
  out.reserve(total);
  for (auto& p : parts) {
    out += p;
    std::string().swap(p);
  }
  return out;
}

// A source of bytes deflated already; libzip stores them as they are.
// `borrowed`: the part is read where it is, and must outlive the archive's
// writing.
zip_source_t* deflated_source_of(zip_t* z, DeflatedPart part, const DeflatedPart* borrowed = nullptr) {
  auto d = std::make_unique<DeflatedBytes>();
  if (borrowed) {
    d->part = borrowed;
  } else {
    d->owned = std::move(part);
    d->part = &d->owned;
  }
  d->runs = d->part->runs;
  if (d->runs.empty()) d->runs.push_back({.kept = false, .at = 0, .size = d->part->packed.size()});
  for (const auto& r : d->runs) {
    if (!r.kept && (r.at > d->part->packed.size() || r.size > d->part->packed.size() - r.at)) return nullptr;
    d->packed_size += r.size;
  }
  zip_error_init(&d->error);
  zip_source_t* src = zip_source_function(z, source_callback<DeflatedBytes>, d.get());
  if (!src) {
    zip_error_fini(&d->error);
    return nullptr;
  }
  d.release();
  return src;
}

// A large entry asked at the fastest level is deflated whole by libdeflate,
// about three times zlib's speed there, or a very large one by zlib on
// several threads; nothing for any other (libzip deflates those itself).
zip_source_t* deflated_whole(zip_t* z, const std::string& bytes, int level) {
  if (level != 1 || bytes.size() < kChunk) return nullptr;
  if (auto parallel = deflate_parallel(bytes))
    return deflated_source_of(z, DeflatedPart{.packed = std::move(*parallel), .size = bytes.size(),
                                              .crc = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size())),
                                              .stretches = {}});
  auto part = deflate_part(bytes, level);
  return part ? deflated_source_of(z, std::move(*part)) : nullptr;
}

std::string source_error(zip_source_t* src) { return zip_error_strerror(zip_source_error(src)); }

// An archive read from one descriptor (none: a new archive) and written
// to another, so that libzip makes no temporary of its own: what is
// written lands only in a file this program opened and named.
struct FdArchive {
  int in = -1, out = -1;
  std::uint64_t in_size = 0, in_pos = 0, out_size = 0, out_pos = 0;
  zip_error_t error;
  // libzip moves entries in pieces of a few KiB: they are read and written
  // in larger ones, so copying a large archive costs few calls.
  static constexpr std::size_t kBuffered = 1 << 20;
  std::string read_ahead, write_behind;
  std::uint64_t read_ahead_at = 0, write_behind_at = 0;

  bool write_at(const char* p, std::size_t len, std::uint64_t at) {
    return util::write_all_at(out, {p, len}, at).has_value();
  }
  bool flush() {
    const bool ok = write_at(write_behind.data(), write_behind.size(), write_behind_at);
    write_behind.clear();
    return ok;
  }
  bool write(const char* p, std::size_t len) {
    if (!write_behind.empty() &&
        (write_behind_at + write_behind.size() != out_pos || write_behind.size() + len > kBuffered) && !flush())
      return false;
    if (len >= kBuffered) return write_at(p, len, out_pos);
    if (write_behind.empty()) {
      write_behind.reserve(kBuffered);
      write_behind_at = out_pos;
    }
    write_behind.append(p, len);
    return true;
  }
  // Up to n bytes from in_pos, by way of what was read ahead; -1 on a
  // failed read.
  ssize_t read(char* data, std::size_t n) {
    if (n >= kBuffered) {
      ssize_t got;
      do got = ::pread(in, data, n, static_cast<off_t>(in_pos));
      while (got < 0 && errno == EINTR);
      return got;
    }
    if (in_pos < read_ahead_at || in_pos >= read_ahead_at + read_ahead.size()) {
      bool failed = false;
      // Filled by the reads alone: no zeroing of bytes about to be read over.
      read_ahead.resize_and_overwrite(
          static_cast<std::size_t>(std::min<std::uint64_t>(kBuffered, in_size - in_pos)), [&](char* p, std::size_t size) {
            const auto filled = util::read_all_at(in, p, size, in_pos);
            failed = !filled;
            return filled ? *filled : 0;
          });
      read_ahead_at = in_pos;
      if (failed) return -1;
      if (read_ahead.empty()) return 0;
    }
    const std::size_t from = static_cast<std::size_t>(in_pos - read_ahead_at);
    const std::size_t take = std::min(n, read_ahead.size() - from);
    std::memcpy(data, read_ahead.data() + from, take);
    return static_cast<ssize_t>(take);
  }

  static zip_int64_t commands() {
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                                          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
  }
  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto fail = [&](int code) -> zip_int64_t {
      zip_error_set(&error, code, errno);
      return -1;
    };
    auto seek = [&](std::uint64_t& pos, std::uint64_t size) -> zip_int64_t {
      const zip_int64_t at = zip_source_seek_compute_offset(pos, size, data, len, &error);
      if (at < 0) return -1;
      pos = static_cast<std::uint64_t>(at);
      return 0;
    };
    switch (cmd) {
      case ZIP_SOURCE_OPEN: in_pos = 0; return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t n = std::min<std::uint64_t>(len, in_size - std::min(in_pos, in_size));
        if (n == 0) return 0;
        const ssize_t got = read(static_cast<char*>(data), static_cast<std::size_t>(n));
        if (got < 0) return fail(ZIP_ER_READ);
        in_pos += static_cast<std::uint64_t>(got);
        return got;
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = in_size;
        return sizeof(*st);
      }
      case ZIP_SOURCE_SEEK: return seek(in_pos, in_size);
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(in_pos);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        write_behind.clear();
        if (::ftruncate(out, 0) != 0) return fail(ZIP_ER_WRITE);
        out_size = out_pos = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        if (!write(static_cast<const char*>(data), static_cast<std::size_t>(len))) return fail(ZIP_ER_WRITE);
        out_pos += len;
        out_size = std::max(out_size, out_pos);
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: return seek(out_pos, out_size);
      case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(out_pos);
      case ZIP_SOURCE_COMMIT_WRITE:
        return flush() && ::ftruncate(out, static_cast<off_t>(out_size)) == 0 ? 0 : fail(ZIP_ER_WRITE);
      default: return not_supported(error);
    }
  }
};

// The archive read from in (-1: a new one) opened to be written to out;
// both descriptors stay the caller's and must outlive the archive.
std::expected<zip_t*, std::string> open_fd_archive(int in, int out) {
  auto a = std::make_unique<FdArchive>();
  a->in = in;
  a->out = out;
  if (in >= 0) {
    struct stat file;
    if (::fstat(in, &file) != 0) return std::unexpected(core::os_error_text(errno));
    a->in_size = static_cast<std::uint64_t>(file.st_size);
  }
  zip_error_init(&a->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(source_callback<FdArchive>, a.get(), &err);
  if (!src) {
    zip_error_fini(&a->error);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  a.release();
  zip_t* z = zip_open_from_source(src, in >= 0 ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  return z;
}

}  // namespace

std::expected<DeflatedPart, std::string> deflate_part(std::string_view bytes, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                  libdeflate_free_compressor);
  if (!c) return std::unexpected(std::string("Malloc failure"));
  DeflatedPart out;
  std::size_t packed = 0;
  out.packed.resize_and_overwrite(libdeflate_deflate_compress_bound(c.get(), bytes.size()), [&](char* p, std::size_t n) {
    packed = libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), p, n);
    return packed;
  });
  if (packed == 0) return std::unexpected(std::string("Compression failed"));
  out.size = bytes.size();
  out.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  return out;
}

std::expected<void, std::string> write_zip(const std::filesystem::path& path, const std::vector<ZipWriteEntry>& entries,
                                           std::time_t mtime, const util::CancelFlag& cancel) {
  core::FileHandle out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(core::os_error_text(errno));
  PNK_TRY(zip_t * z, open_fd_archive(-1, out.get()));
  return add_and_close(z, entries, mtime, cancel);
}

namespace {

using ArchiveFill = std::function<std::expected<void, std::string>(zip_t*)>;
// Receives the archive built, piece by piece, with its whole size.
using ArchiveSink = std::function<std::expected<void, std::string>(std::string_view piece, std::uint64_t total)>;

// The archive `fill` writes into a buffer and closes, handed to `sink`. It
// starts from the `size` bytes at `start` (malloc'd; the buffer takes them
// over and frees them when the new archive is written over them), or from
// a new archive when start is null.
std::expected<void, std::string> build_in_memory(const ArchiveFill& fill, void* start, std::size_t size,
                                                 const ArchiveSink& sink) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(start, start ? size : 0, start ? 1 : 0, &err);
  if (!buffer) std::free(start);
  zip_t* z = buffer ? zip_open_from_source(buffer, start ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &err) : nullptr;
  if (!z) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (buffer) zip_source_free(buffer);
    return std::unexpected(text);
  }
  // Kept past the close, which writes the archive into it.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owner(buffer, zip_source_free);
  if (auto r = fill(z); !r) return std::unexpected(r.error());
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::unexpected(source_error(buffer));
  if (zip_source_open(buffer) != 0) return std::unexpected(source_error(buffer));
  std::vector<char> piece(std::min<std::uint64_t>(st.size, 64 << 10));
  std::uint64_t at = 0;
  std::expected<void, std::string> handed;
  while (at < st.size && handed) {
    zip_int64_t n = zip_source_read(buffer, piece.data(), std::min<std::uint64_t>(piece.size(), st.size - at));
    if (n <= 0) break;
    at += static_cast<std::uint64_t>(n);
    handed = sink({piece.data(), static_cast<std::size_t>(n)}, st.size);
  }
  zip_source_close(buffer);
  if (!handed) return handed;
  if (at != st.size) return std::unexpected(source_error(buffer));
  return {};
}

std::expected<std::string, std::string> build_in_memory(const ArchiveFill& fill) {
  std::string out;
  PNK_TRY_VOID(build_in_memory(fill, nullptr, 0, [&](std::string_view piece, std::uint64_t total) {
    out.reserve(total);
    out.append(piece);
    return std::expected<void, std::string>{};
  }));
  return out;
}

}  // namespace

std::expected<std::string, std::string> zip_to_memory(const std::vector<ZipWriteEntry>& entries, std::time_t mtime,
                                                      const util::CancelFlag& cancel) {
  return build_in_memory([&](zip_t* z) { return add_and_close(z, entries, mtime, cancel); });
}

namespace {

// An entry whose deflated bytes come piece by piece from a PieceSource as
// libzip reads them. Before it is read it states its method alone; once
// read, its size and CRC too, which libzip asks again after the data to
// write them into the entry's headers.
struct StreamedEntry {
  const PieceSource* next = nullptr;
  std::size_t index = 0;
  std::string* failure = nullptr;  // the source's text, for the caller
  std::string piece;
  std::size_t pos = 0;
  bool done = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  zip_error_t error;

  static zip_int64_t commands() {
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, -1);
  }
  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: return 0;
      case ZIP_SOURCE_READ: {
        while (pos == piece.size() && !done) {
          auto got = (*next)(index);
          if (!got) {
            if (failure->empty()) *failure = std::move(got).error();
            zip_error_set(&error, ZIP_ER_READ, 0);
            return -1;
          }
          piece = std::move(got->packed);
          pos = 0;
          crc = static_cast<std::uint32_t>(crc32_combine(crc, got->crc, static_cast<z_off_t>(got->size)));
          size += got->size;
          done = got->last;
        }
        const std::size_t n = std::min<std::size_t>(len, piece.size() - pos);
        std::memcpy(data, piece.data() + pos, n);
        pos += n;
        if (pos == piece.size()) {
          std::string().swap(piece);
          pos = 0;
        }
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        if (done) {
          st->valid |= ZIP_STAT_SIZE | ZIP_STAT_CRC;
          st->size = size;
          st->crc = crc;
        }
        return sizeof(*st);
      }
      default: return not_supported(error);
    }
  }
};

}  // namespace

std::expected<void, std::string> write_zip_streamed(int out_fd, const std::vector<std::string>& names, std::time_t mtime,
                                                    const PieceSource& next, const util::CancelFlag& cancel) {
  PNK_TRY(zip_t * z, open_fd_archive(-1, out_fd));
  std::string failure;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    zip_discard(z);
    return std::unexpected(failure.empty() ? std::move(text) : failure);
  };
  zip_uint16_t dtime = 0, ddate = 0;
  dos_time(mtime, dtime, ddate);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto entry = std::make_unique<StreamedEntry>();
    entry->next = &next;
    entry->index = i;
    entry->failure = &failure;
    zip_error_init(&entry->error);
    zip_source_t* src = zip_source_function(z, source_callback<StreamedEntry>, entry.get());
    if (!src) {
      zip_error_fini(&entry->error);
      return fail(archive_error(z));
    }
    entry.release();
    zip_int64_t idx = zip_file_add(z, names[i].c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return fail(archive_error(z));
    }
    if (zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), dtime, ddate, 0) != 0) return fail(archive_error(z));
  }
  if (cancel) zip_register_cancel_callback_with_state(z, cancel_callback, nullptr, const_cast<util::CancelFlag*>(&cancel));
  if (zip_close(z) != 0) return fail(archive_error(z));
  return {};
}

namespace {

// The changes made in the open archive and the archive closed (written);
// on failure it is discarded.
std::expected<void, std::string> apply_changes(zip_t* z, const std::vector<ZipEntryChange>& changes) {
  auto fail = [&]() -> std::expected<void, std::string> {
    std::string text = archive_error(z);
    zip_discard(z);
    return std::unexpected(text);
  };
  for (const auto& change : changes) {
    zip_int64_t index = zip_name_locate(z, change.name.c_str(), ZIP_FL_ENC_RAW);
    if (!change.bytes && !change.deflated) {
      if (index >= 0 && zip_delete(z, static_cast<zip_uint64_t>(index)) != 0) return fail();
      continue;
    }
    // An entry replaced in place keeps libzip's default level (its best, the
    // slowest) whatever is asked, while its method stays deflate: it is
    // removed and added anew, at the end of the archive, instead.
    if (index >= 0 && zip_delete(z, static_cast<zip_uint64_t>(index)) != 0) return fail();
    if (change.deflated) {
      // The changes outlive the archive's writing: their bytes are not copied.
      zip_source_t* src = deflated_source_of(z, {}, &*change.deflated);
      if (!src) return fail();
      zip_int64_t added = zip_file_add(z, change.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      if (added < 0) {
        zip_source_free(src);
        return fail();
      }
      if (!change.deflated->stretches.empty()) {
        const std::string field = stretch_field(change.deflated->stretches);
        if (field.size() > 0xFFFF) continue;  // too many to list: a plain entry
        if (zip_file_extra_field_set(z, static_cast<zip_uint64_t>(added), kStretchFieldId, ZIP_EXTRA_FIELD_NEW,
                                     reinterpret_cast<const zip_uint8_t*>(field.data()),
                                     static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL) != 0)
          return fail();
      }
      continue;
    }
    zip_source_t* deflated = deflated_whole(z, *change.bytes, change.level);
    zip_source_t* src = deflated ? deflated : zip_source_buffer(z, change.bytes->data(), change.bytes->size(), 0);
    if (!src) return fail();
    zip_int64_t added = zip_file_add(z, change.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (added < 0) {
      zip_source_free(src);
      return fail();
    }
    // Deflated already: stored as it is.
    if (!deflated && zip_set_file_compression(z, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, change.level) != 0)
      return fail();
  }
  if (zip_close(z) != 0) return fail();
  return {};
}

// Entries kept from the archive changed are copied with their local
// headers as they were, while the central directory states their flags
// anew: a name that is ASCII loses the UTF-8 flag (bit 11) there and keeps
// it in its local header, which archive checkers refuse. The central flag
// is set back to the local one in the archive written to fd from `base`
// to `end`.
std::expected<void, std::string> align_name_flags(int fd, std::uint64_t base, std::uint64_t end) {
  const std::string broken = "the archive written does not read back";
  const auto records = central_records(fd, base, end);
  if (!records) return std::unexpected(broken);
  for (const auto& r : *records) {
    char header[8];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(base + r.local)) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "PK\x03\x04", 4) != 0)
      return std::unexpected(broken);
    const auto local_flags =
        static_cast<std::uint16_t>(static_cast<unsigned char>(header[6]) | static_cast<unsigned char>(header[7]) << 8);
    if ((r.flags ^ local_flags) & 0x0800) {
      const std::uint16_t fixed = static_cast<std::uint16_t>((r.flags & ~0x0800) | (local_flags & 0x0800));
      const char bytes[2] = {static_cast<char>(fixed & 0xFF), static_cast<char>(fixed >> 8)};
      if (::pwrite(fd, bytes, 2, static_cast<off_t>(base + r.at + 8)) != 2)
        return std::unexpected(core::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> update_zip_into(int source_fd, const std::vector<ZipEntryChange>& changes,
                                                 int out_fd, std::uint64_t in_memory_bytes) {
  void* start = nullptr;
  std::size_t size = 0;
  if (source_fd >= 0) {
    PNK_TRY(const auto source_size, core::checked_file_size(source_fd, core::kWholeFileLimit * 2));
    if (source_size > in_memory_bytes) {
      // A very large one is read where it is and written out as it goes.
      PNK_TRY(zip_t * z, open_fd_archive(source_fd, out_fd));
      PNK_TRY_VOID(apply_changes(z, changes));
      struct stat written;
      if (::fstat(out_fd, &written) != 0) return std::unexpected(core::os_error_text(errno));
      return align_name_flags(out_fd, 0, static_cast<std::uint64_t>(written.st_size));
    }
    // Read from its start, wherever the descriptor's offset stands (the
    // caller keeps it); libzip takes the buffer over and frees it.
    if (source_size == 0) return std::unexpected(std::string("Not a zip archive"));
    size = static_cast<std::size_t>(source_size);
    start = std::malloc(size);
    if (!start) return std::unexpected(std::string("Malloc failure"));
    const auto got = util::read_all_at(source_fd, static_cast<char*>(start), size, 0);
    if (!got || *got != size) {
      std::free(start);
      return std::unexpected(!got ? core::os_error_text(got.error()) : "the file changed while it was read");
    }
  }
  const off_t base = ::lseek(out_fd, 0, SEEK_CUR);
  if (base < 0) {
    std::free(start);
    return std::unexpected(core::os_error_text(errno));
  }
  PNK_TRY_VOID(build_in_memory([&](zip_t* z) { return apply_changes(z, changes); }, start, size,
                         [&](std::string_view piece, std::uint64_t) -> std::expected<void, std::string> {
                           while (!piece.empty()) {
                             const ssize_t n = ::write(out_fd, piece.data(), piece.size());
                             if (n < 0 && errno == EINTR) continue;
                             if (n < 0) return std::unexpected(core::os_error_text(errno));
                             piece.remove_prefix(static_cast<std::size_t>(n));
                           }
                           return {};
                         }));
  // Written over a longer file: what is past the new archive goes.
  const off_t end = ::lseek(out_fd, 0, SEEK_CUR);
  if (end < 0 || ::ftruncate(out_fd, end) != 0) return std::unexpected(core::os_error_text(errno));
  return align_name_flags(out_fd, static_cast<std::uint64_t>(base), static_cast<std::uint64_t>(end));
}

}  // namespace pennorak::tools::ooxml
