// The reading side of qalix/saved_files.h, shared by its zip and pickle halves: a byte range
// of a file read through its descriptor in pieces of bounded size, the zip directory walk,
// and CRC-32.
#pragma once

#include "qalix/saved_files.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qalix::saved::detail {

// The size of the regular file on `fd`; Unreadable for anything else.
uint64_t regular_file_size(int fd);

// The bytes [begin, end) of the file on `fd`, read forward through a buffer of at most
// `piece` bytes.  Reading past `end` throws Unreadable ("the file ends early"); nothing is ever
// allocated after a length the file gives.
class Reader {
 public:
  Reader(int fd, uint64_t begin, uint64_t end, size_t piece = 64 * 1024);

  uint64_t offset() const { return pos_; }
  uint64_t end() const { return end_; }
  bool at_end() const { return pos_ >= end_; }

  uint8_t byte();
  // `n` (at most 8) bytes as a little-endian unsigned number.
  uint64_t little(int n);
  void skip(uint64_t n);
  // The next `n` bytes, of which the first `keep` are appended to `out`; true when all were.
  bool take(uint64_t n, size_t keep, std::string& out);
  // The bytes up to the next '\n' (which is read, not kept), of which the first `keep` are
  // appended to `out`; true when all were.
  bool line(size_t keep, std::string& out);
  // The CRC-32 of the next `n` bytes.
  uint32_t crc(uint64_t n);

 private:
  void fill();
  int fd_;
  uint64_t pos_, end_;
  size_t piece_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;
  size_t buf_len_ = 0;
};

// One record of a zip archive, as its central directory entry and local header give it.
struct ZipRecord {
  std::string name;
  uint64_t data_offset = 0;  // where its data start in the file
  uint64_t size = 0;         // the number of bytes stored
  uint32_t crc = 0;          // the CRC-32 the directory records for it
};

// Reads the end record and the central directory of the zip archive on `fd` (of
// `file_size` bytes) and calls `visit` for each record in directory order, after checking
// that its local header and data lie inside the file before the directory and that it is
// stored as it is.  Throws Unreadable.
void walk_zip(int fd, uint64_t file_size, const std::function<void(const ZipRecord&)>& visit);

// Unreadable unless the data of `record` match its CRC-32 (one recorded as 0 is not checked).
void check_record(int fd, const ZipRecord& record);

}  // namespace qalix::saved::detail
