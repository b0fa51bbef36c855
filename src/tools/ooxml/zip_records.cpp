/*
 * Locates an archive entry's raw deflated bytes on disk, so they can be read in ranges without
 * holding or unpacking them. Control runs from the end record at the file's tail to the central
 * directory, then to one entry's local header, and each step rejects the archive when a length or
 * signature does not fit. StoredInFile::find drives that chain and keeps a descriptor, an offset
 * and a file stamp; StoredBytes then serves ranges from either that file or memory. Offsets inside
 * the archive count from `base`, which is added only when reading.
 */
#include "tools/ooxml/zip_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "util/read_all_at.h"

namespace pennorak::tools::ooxml {
namespace {

// A short read counts as failure, so callers may index all n bytes after success.
bool read_at(int fd, std::uint64_t at, std::size_t n, char* out) {
  const auto got = util::read_all_at(fd, out, n, at);
  return got && *got == n;
}

bool read_at(int fd, std::uint64_t at, std::size_t n, std::string& out) {
  out.resize(n);
  return read_at(fd, at, n, out.data());
}

// Little-endian and unchecked: the caller must have made sure the bytes exist. Going through
// unsigned char stops a byte such as 0xF0 from sign-extending over the other half; bytes 34 12
// give 0x1234.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }
std::uint64_t u64(std::string_view b, std::size_t at) { return u32(b, at) | std::uint64_t(u32(b, at + 4)) << 32; }

constexpr std::uint32_t kSaturated = 0xFFFFFFFF;

}  // namespace

std::optional<std::vector<CentralRecord>> central_records(int fd, std::uint64_t base, std::uint64_t end) {
  if (end < base || end - base < 22) return std::nullopt;
  const std::uint64_t size = end - base;
  std::string tail;
  // The end record is 22 bytes plus a comment whose length is 16 bits, so it starts at most 65,557
  // bytes before the end. A 100,000-byte archive is read from 34,443; a smaller one is read whole.
  const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, 22 + 0xFFFF);
  if (!read_at(fd, base + tail_at, static_cast<std::size_t>(size - tail_at), tail)) return std::nullopt;
  // One end record only, its comment reaching the file's end: where
  // there are more (one hidden in the comment, or in bytes past it),
  // readers may differ in which they take, so these records would not
  // be the ones the reader read.
  const std::size_t eocd = tail.rfind("PK\x05\x06");
  if (eocd == std::string::npos || eocd + 22 > tail.size() || eocd + 22 + u16(tail, eocd + 20) != tail.size() ||
      tail.find("PK\x05\x06") != eocd)
    return std::nullopt;
  std::uint64_t count = u16(tail, eocd + 10), cd_size = u32(tail, eocd + 12), cd_at = u32(tail, eocd + 16);
  const bool saturated = count == 0xFFFF || cd_size == kSaturated || cd_at == kSaturated;
  // A ZIP64 locator before it is taken whatever the short fields say, as
  // readers take it; where those are not saturated they must agree.
  std::string locator, record;
  // The locator is the 20 bytes right before the end record; the first test keeps the unsigned
  // subtraction from wrapping when fewer bytes precede it.
  const bool located = tail_at + eocd >= 20 && read_at(fd, base + tail_at + eocd - 20, 20, locator) &&
                       locator.compare(0, 4, "PK\x06\x07") == 0;
  if (located) {
    if (u64(locator, 8) > size || !read_at(fd, base + u64(locator, 8), 56, record) ||
        record.compare(0, 4, "PK\x06\x06") != 0)
      return std::nullopt;
    const std::uint64_t count64 = u64(record, 32), size64 = u64(record, 40), at64 = u64(record, 48);
    if ((count != 0xFFFF && count != count64) || (cd_size != kSaturated && cd_size != size64) ||
        (cd_at != kSaturated && cd_at != at64))
      return std::nullopt;
    count = count64, cd_size = size64, cd_at = at64;
  } else if (saturated) {
    return std::nullopt;
  }
  // The order matters: cd_at is bounded before it is subtracted. A record takes at least 46 bytes,
  // so a directory of 460 bytes can claim 10 at most, which bounds the reserve below by real data
  // rather than by a stated count.
  if (cd_at > size || cd_size > size - cd_at || cd_size > (256u << 20) || count > cd_size / 46) return std::nullopt;
  std::string cd;
  if (!read_at(fd, base + cd_at, static_cast<std::size_t>(cd_size), cd)) return std::nullopt;
  std::vector<CentralRecord> out;
  out.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (at + 46 > cd.size() || cd.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
    const std::size_t name = u16(cd, at + 28), extra = u16(cd, at + 30), comment = u16(cd, at + 32);
    if (at + 46 + name + extra + comment > cd.size()) return std::nullopt;
    CentralRecord r{.name = cd.substr(at + 46, name),
                    .flags = u16(cd, at + 8),
                    .method = u16(cd, at + 10),
                    .packed = u32(cd, at + 20),
                    .size = u32(cd, at + 24),
                    .local = u32(cd, at + 42),
                    .at = cd_at + at};
    // Saturated fields stand in the ZIP64 field in this order: size,
    // packed size, local header.
    if (r.size == kSaturated || r.packed == kSaturated || r.local == kSaturated) {
      bool found = false;
      // Each extra field is a 2-byte id, a 2-byte length and its data. One that overruns the area
      // ends the walk with found still false, which rejects the archive.
      for (std::size_t e = at + 46 + name; e + 4 <= at + 46 + name + extra;) {
        const std::size_t len = u16(cd, e + 2);
        if (e + 4 + len > at + 46 + name + extra) break;
        if (u16(cd, e) == 0x0001) {
          std::size_t next = e + 4;
          found = true;
          // Only saturated fields have a value here, so `next` moves only for those. With size and
          // local saturated but packed not, size is read at e + 4 and local at e + 12, and len
          // must be at least 16.
          for (std::uint64_t* field : {&r.size, &r.packed, &r.local}) {
            if (*field != kSaturated) continue;
            if (next + 8 > e + 4 + len) {
              found = false;
              break;
            }
            *field = u64(cd, next);
            next += 8;
          }
          break;
        }
        e += 4 + len;
      }
      if (!found) return std::nullopt;
    }
    out.push_back(std::move(r));
    at += 46 + name + extra + comment;
  }
  return out;
}

std::optional<std::uint64_t> stored_at(int fd, std::uint64_t base, const CentralRecord& record) {
  std::string header;
  if (!read_at(fd, base + record.local, 30, header) || header.compare(0, 4, "PK\x03\x04") != 0) return std::nullopt;
  const std::size_t name = u16(header, 26), extra = u16(header, 28);
  std::string local_name;
  if (name != record.name.size() || !read_at(fd, base + record.local + 30, name, local_name) ||
      local_name != record.name)
    return std::nullopt;
  // The lengths come from the local header, as its extra field may differ from the central one.
  // With local 1000, an 8-byte name and 20 extra bytes, the data starts at 1058. The caller checks
  // this against the file's end.
  return record.local + 30 + name + extra;
}

std::shared_ptr<const StoredInFile> StoredInFile::find(int fd, const std::string& name, std::uint64_t size,
                                                       std::uint64_t packed, std::uint64_t entries) {
  if (fd < 0) return nullptr;
  // Not by seeking: another reader may be reading through this descriptor.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const off_t end = st.st_size;
  const auto records = central_records(fd, 0, static_cast<std::uint64_t>(end));
  if (!records || records->size() != entries) return nullptr;
  const CentralRecord* found = nullptr;
  for (const auto& r : *records) {
    if (r.name != name) continue;
    // Two of one name: which the reader took cannot be told here.
    if (found) return nullptr;
    found = &r;
  }
  // Method 8 is deflate and flag bit 0 marks encryption.
  if (!found || found->method != 8 || found->size != size || found->packed != packed || (found->flags & 1)) return nullptr;
  const auto at = stored_at(fd, 0, *found);
  if (!at || *at > static_cast<std::uint64_t>(end) || packed > static_cast<std::uint64_t>(end) - *at) return nullptr;
  // The duplicate lets the result outlive the caller's descriptor.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return of(core::FileHandle(own), *at, packed);
}

std::shared_ptr<const StoredInFile> StoredInFile::of(core::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  auto out = std::make_shared<StoredInFile>();
  out->file_ = std::move(file);
  out->offset_ = offset;
  out->size_ = size;
  out->stamp_ = core::stamp_of(out->file_.get());
  if (!out->stamp_) return nullptr;
  return out;
}

// Testing stamp_ first keeps an object without a stamp from passing as unchanged.
bool StoredInFile::unchanged() const { return stamp_ && core::stamp_of(file_.get()) == stamp_; }

bool StoredInFile::read(std::uint64_t at, std::size_t len, char* out) const {
  // Subtracting instead of adding at + len avoids overflow: with size_ 100, at 90 allows len 10
  // but not 11.
  return at <= size_ && len <= size_ - at && read_at(file_.get(), offset_ + at, len, out);
}

// The view points into the held bytes or into buf, so it lasts only as long as whichever backs it;
// reusing buf for another range invalidates a view read from the file.
std::optional<std::string_view> StoredBytes::range(std::uint64_t at, std::size_t len, std::string& buf) const {
  if (!file_) {
    if (at > held_.size() || len > held_.size() - at) return std::nullopt;
    return held_.substr(static_cast<std::size_t>(at), len);
  }
  buf.resize(len);
  if (!file_->read(at, len, buf.data())) return std::nullopt;
  return std::string_view(buf);
}

}  // namespace pennorak::tools::ooxml
