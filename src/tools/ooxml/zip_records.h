#pragma once
// An archive's central records and its entries' local headers, read here
// where libzip tells nothing of them: where an entry's stored bytes stand,
// and the flags an entry states in each place.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "core/sandbox.h"

namespace pennorak::tools::ooxml {

struct CentralRecord {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint64_t packed = 0, size = 0;
  std::uint64_t local = 0;  // its local header, from the archive's start
  std::uint64_t at = 0;     // the record itself, from the archive's start
};

// The central records of the archive in the file fd from `base` to `end`
// (ZIP64 as well); nothing where they do not read as records.
std::optional<std::vector<CentralRecord>> central_records(int fd, std::uint64_t base, std::uint64_t end);

// Where a record's stored bytes begin, past its local header; nothing where
// that header is not there or names another entry.
std::optional<std::uint64_t> stored_at(int fd, std::uint64_t base, const CentralRecord& record);

// An entry's stored bytes where they stand in the archive's file, read a
// range at a time (from any thread) rather than held.
class StoredInFile {
 public:
  // The stored bytes of the one entry named `name` with these sizes, stored
  // deflated, in the archive in fd (which is duplicated) whose reader found
  // `entries` entries; nothing where they cannot be told.
  static std::shared_ptr<const StoredInFile> find(int fd, const std::string& name, std::uint64_t size,
                                                  std::uint64_t packed, std::uint64_t entries);
  // `size` bytes from `offset` of a file of our own.
  static std::shared_ptr<const StoredInFile> of(core::FileHandle file, std::uint64_t offset, std::uint64_t size);
  std::uint64_t size() const { return size_; }
  // [at, at + len) into out; false when the file holds less or a read fails.
  bool read(std::uint64_t at, std::size_t len, char* out) const;
  // Whether the file is still the version it was when found: bytes copied
  // from it later are those that were checked.
  bool unchanged() const;

 private:
  core::FileHandle file_;
  std::uint64_t offset_ = 0, size_ = 0;
  std::optional<core::FileStamp> stamp_;
};

// An entry's stored bytes: held, or where they stand in the file.
class StoredBytes {
 public:
  StoredBytes(std::string_view held) : held_(held) {}
  StoredBytes(const std::string& held) : held_(held) {}
  explicit StoredBytes(std::shared_ptr<const StoredInFile> file) : file_(std::move(file)) {}
  std::uint64_t size() const { return file_ ? file_->size() : held_.size(); }
  // [at, at + len): of the bytes held, or read from the file into buf;
  // nothing past their end or where the file cannot be read.
  std::optional<std::string_view> range(std::uint64_t at, std::size_t len, std::string& buf) const;
  const std::shared_ptr<const StoredInFile>& file() const { return file_; }

 private:
  std::string_view held_;
  std::shared_ptr<const StoredInFile> file_;
};

}  // namespace pennorak::tools::ooxml
