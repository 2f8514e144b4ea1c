// Files that torch.save writes: bounded reading, CRC-32 (zlib's), and the zip form's
// records checked as the framework's reader finds them.
#include "saved_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qalix::saved {
namespace detail {
namespace {

uint64_t read_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  // The highest byte is shifted in first: bytes 50 4b 05 06 give 0x06054b50.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `n` bytes at `offset`.
void read_at(int fd, uint64_t offset, uint8_t* out, size_t n) {
  while (n > 0) {
    // pread leaves the descriptor's file position untouched; short reads are continued and EINTR
    // is retried.
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Unreadable(std::string("the file cannot be read: ") + std::strerror(errno));
    }
    // A read of zero bytes before n is done means the file is shorter than its records claim.
    if (got == 0) throw Unreadable("the file ends early");
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
}

std::string hex(uint32_t v) {
  char text[16];
  // Eight lowercase hex digits, zero-padded: 0x1f gives "0000001f".
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

uint64_t regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Unreadable(std::string("the file cannot be read: ") + std::strerror(errno));
  // Only regular files have a meaningful st_size for the tail search, so pipes, devices and
  // directories are refused.
  if (!S_ISREG(st.st_mode)) throw Unreadable("the path is not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

// The reader covers the range [begin, end) and reads at most piece bytes at a time.
Reader::Reader(int fd, uint64_t begin, uint64_t end, size_t piece)
    : fd_(fd), pos_(begin), end_(end), piece_(piece) {}

void Reader::fill() {
  if (pos_ >= end_) throw Unreadable("the file ends early");
  // At most piece_ bytes, fewer near end_: with piece 4096 and 100 bytes left, 100 are read.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_, end_ - pos_));
  buf_.resize(n);
  read_at(fd_, pos_, buf_.data(), n);
  buf_start_ = pos_;
  buf_len_ = n;
}

uint8_t Reader::byte() {
  // The buffer is refilled whenever pos_ has moved out of it, including after skip jumps past it.
  if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) fill();
  return buf_[static_cast<size_t>(pos_++ - buf_start_)];
}

uint64_t Reader::little(int n) {
  uint64_t v = 0;
  // The stream's bytes are read as a little-endian value, lowest byte first.
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
  return v;
}

void Reader::skip(uint64_t n) {
  // The comparison is written as n > end_ - pos_ so that pos_ + n cannot wrap around.
  if (n > end_ - pos_) {
    pos_ = end_;
    throw Unreadable("the file ends early");
  }
  pos_ += n;
}

bool Reader::take(uint64_t n, size_t keep, std::string& out) {
  // The bound is checked before anything is appended, so out is not partly filled by a record that
  // runs past the end.
  if (n > end_ - pos_) throw Unreadable("the file ends early");
  const uint64_t kept = std::min<uint64_t>(n, keep);
  for (uint64_t i = 0; i < kept; ++i) out.push_back(static_cast<char>(byte()));
  // Example: n = 10 and keep = 4 append 4 bytes, skip 6 and return false.
  skip(n - kept);
  return kept == n;
}

bool Reader::line(size_t keep, std::string& out) {
  bool whole = true;
  for (;;) {
    const uint8_t c = byte();
    // The newline is consumed but not stored; a line with no newline before end_ makes byte()
    // throw.
    if (c == '\n') return whole;
    if (keep > 0) {
      out.push_back(static_cast<char>(c));
      --keep;
    } else {
      // Characters beyond keep are read and dropped, and the result turns false.
      whole = false;
    }
  }
}

uint32_t Reader::crc(uint64_t n) {
  if (n > end_ - pos_) throw Unreadable("the file ends early");
  // The running CRC starts at 0, zlib's initial value, and each buffered chunk continues it.
  uint32_t c = 0;
  while (n > 0) {
    if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) fill();
    const size_t from = static_cast<size_t>(pos_ - buf_start_);
    // Each step covers at most what is left in the buffer, so a range of 3 MiB with 1 MiB pieces
    // takes 3 fills.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf_len_ - from));
    c = static_cast<uint32_t>(::crc32_z(c, buf_.data() + from, len));
    pos_ += len;
    n -= len;
  }
  return c;
}

// ---------------------------------------------------------------------- the zip directory

void walk_zip(int fd, uint64_t file_size, const std::function<void(const ZipRecord&)>& visit) {
  // Fixed sizes of the zip end record, the zip64 locator, the zip64 end record, a central header
  // and a local header.
  constexpr uint64_t kEnd = 22, kLocator = 20, kEnd64 = 56, kCentral = 46, kLocal = 30;
  if (file_size < kEnd) throw Unreadable("the file is too short for a zip archive");
  // The end record: the last one in the final 64 KiB and 22 bytes, as the reader looks for it.
  const uint64_t tail = std::min<uint64_t>(file_size, 0xFFFF + kEnd);
  std::vector<uint8_t> buf(static_cast<size_t>(tail));
  read_at(fd, file_size - tail, buf.data(), buf.size());
  int64_t at = -1;
  // The scan runs backwards from the last position where 22 bytes fit, so the last signature wins.
  for (int64_t i = static_cast<int64_t>(tail - kEnd); i >= 0; --i)
    if (read_le(&buf[static_cast<size_t>(i)], 4) == 0x06054b50) {
      at = i;
      break;
    }
  if (at < 0) throw Unreadable("the file holds no end record of a zip archive: it is cut short, or no zip archive");
  const uint8_t* e = &buf[static_cast<size_t>(at)];
  // at is an index into the tail buffer; this turns it into an offset in the file.
  const uint64_t end_offset = file_size - tail + static_cast<uint64_t>(at);
  uint64_t disk = read_le(e + 4, 2), cd_disk = read_le(e + 6, 2);
  uint64_t entries = read_le(e + 10, 2), cd_size = read_le(e + 12, 4), cd_offset = read_le(e + 16, 4);
  uint64_t directory_end = end_offset;
  // The zip64 locator, when present, sits directly before the end record, and its values replace
  // the 16- and 32-bit ones.
  if (end_offset >= kLocator) {
    uint8_t loc[kLocator];
    read_at(fd, end_offset - kLocator, loc, kLocator);
    if (read_le(loc, 4) == 0x07064b50) {
      const uint64_t end64 = read_le(loc + 8, 8);
      // The zip64 end record must lie wholly before the locator: with the locator at 1000, end64
      // may be at most 944.
      if (end64 > end_offset - kLocator || end_offset - kLocator - end64 < kEnd64)
        throw Unreadable("the zip64 end record lies outside the file");
      uint8_t z[kEnd64];
      read_at(fd, end64, z, kEnd64);
      if (read_le(z, 4) != 0x06064b50) throw Unreadable("the zip64 end record is damaged");
      disk = read_le(z + 16, 4);
      cd_disk = read_le(z + 20, 4);
      entries = read_le(z + 32, 8);
      cd_size = read_le(z + 40, 8);
      cd_offset = read_le(z + 48, 8);
      // From here on, the directory must end before the zip64 end record instead of before the end
      // record.
      directory_end = end64;
    }
  }
  if (disk != 0 || cd_disk != 0) throw Unreadable("the zip archive spans several parts");
  // Written as subtractions so that cd_offset + cd_size cannot overflow.
  if (cd_offset > directory_end || cd_size > directory_end - cd_offset)
    throw Unreadable("the zip directory lies outside the file");
  // The reader is bounded to the directory, so a name or extra field running past it throws
  // instead of reading record data.
  Reader in(fd, cd_offset, cd_offset + cd_size);
  for (uint64_t k = 0; k < entries; ++k) {
    if (in.end() - in.offset() < kCentral) throw Unreadable("the zip directory ends early");
    const uint64_t sig = in.little(4);
    if (sig != 0x02014b50) throw Unreadable("the zip directory is damaged");
    in.skip(4);  // versions
    const uint64_t flags = in.little(2), method = in.little(2);
    in.skip(4);  // time and date
    ZipRecord r;
    r.crc = static_cast<uint32_t>(in.little(4));
    // packed is the compressed size, size the uncompressed size, and header the offset of the
    // local header.
    uint64_t packed = in.little(4), size = in.little(4);
    const uint64_t name_len = in.little(2), extra_len = in.little(2), comment_len = in.little(2);
    uint64_t start_disk = in.little(2);
    in.skip(6);  // attributes
    uint64_t header = in.little(4);
    in.take(name_len, name_len, r.name);
    // zip64: the 8-byte values of the fields whose 4-byte forms are all ones, in this order
    uint64_t extra_left = extra_len;
    // Extra fields are walked in id/length pairs; fewer than 4 bytes left cannot hold another
    // header and are skipped below.
    while (extra_left >= 4) {
      const uint64_t id = in.little(2), len = in.little(2);
      extra_left -= 4;
      if (len > extra_left) throw Unreadable("the zip directory is damaged");
      extra_left -= len;
      uint64_t field_left = len;
      if (id == 0x0001) {
        // Example: with size at 0xFFFFFFFF and the others small, the first 8 bytes of the field
        // become size.
        for (uint64_t* field : {&size, &packed, &header}) {
          if (*field != 0xFFFFFFFF) continue;
          if (field_left < 8) throw Unreadable("the zip directory is damaged");
          *field = in.little(8);
          field_left -= 8;
        }
        // The disk number follows the 8-byte values, only when its 16-bit form is 0xFFFF.
        if (start_disk == 0xFFFF && field_left >= 4) {
          start_disk = in.little(4);
          field_left -= 4;
        }
      }
      // Ids other than 0x0001, and the unread tail of a zip64 field, are skipped.
      in.skip(field_left);
    }
    in.skip(extra_left + comment_len);
    if (start_disk != 0) throw Unreadable("the zip archive spans several parts");
    if (flags & 1) throw Unreadable("the record '" + r.name + "' is encrypted");
    // Only stored records pass: method 0 and equal packed and unpacked sizes.
    if (method != 0 || packed != size)
      throw Unreadable("the record '" + r.name + "' is compressed (torch.save stores its records as they are)");
    // The local header needs its 30 bytes before the directory begins.
    if (header > cd_offset || cd_offset - header < kLocal)
      throw Unreadable("the record '" + r.name + "' lies outside the file");
    uint8_t local[kLocal];
    read_at(fd, header, local, kLocal);
    if (read_le(local, 4) != 0x04034b50) throw Unreadable("the local header of the record '" + r.name + "' is damaged");
    // The data start uses the local header's own name and extra lengths at offsets 26 and 28,
    // which can differ from the central ones.
    r.data_offset = header + kLocal + read_le(local + 26, 2) + read_le(local + 28, 2);
    r.size = size;
    if (r.data_offset > cd_offset || r.size > cd_offset - r.data_offset)
      throw Unreadable("the record '" + r.name + "' lies outside the file");
    // Records are visited in directory order; an exception from visit ends the walk.
    visit(r);
  }
}

void check_record(int fd, const ZipRecord& record) {
  if (record.crc == 0) return;  // saved without CRC-32s
  // The CRC is read in pieces of 1 MiB, so a large record never has to fit in memory.
  Reader in(fd, record.data_offset, record.data_offset + record.size, 1 << 20);
  const uint32_t found = in.crc(record.size);
  // Example message: "(computed 0000001f, recorded 8a3c2b11)".
  if (found != record.crc)
    throw Unreadable("the data of the record '" + record.name + "' do not match their CRC-32 (computed " + hex(found) +
                     ", recorded " + hex(record.crc) + ")");
}

}  // namespace detail

bool is_zip_form(int fd) {
  uint8_t head[4];
  // The first four bytes are read with pread; EINTR is retried, and a read error or a file shorter
  // than 4 bytes means no.
  for (size_t got = 0; got < 4;) {
    const ssize_t n = ::pread(fd, head + got, 4 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // A zip archive written by torch.save starts with a local header, whose signature these bytes
  // are.
  return std::memcmp(head, "PK\x03\x04", 4) == 0;
}

void check_zip_records(int fd) {
  // The size check runs first, so a non-regular file is refused before any read.
  const uint64_t size = detail::regular_file_size(fd);
  if (!is_zip_form(fd)) throw Unreadable("the file does not start as a zip archive");
  detail::walk_zip(fd, size, [fd](const detail::ZipRecord& r) { detail::check_record(fd, r); });
}

void check_zip_file(py::handle path) {
  py::object fs_path = py::module_::import("os").attr("fsencode")(path);
  const std::string bytes = fs_path.cast<std::string>();
  // open fails for a missing or unreadable path, and OSError then carries the Python path as its
  // filename.
  const int fd = ::open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO is refused, not waited on
  if (fd < 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  std::string reason;
  try {
    // Only Unreadable is caught, and the descriptor is closed before the BadZipFile is raised.
    check_zip_records(fd);
  } catch (const Unreadable& e) {
    reason = e.what();
  }
  ::close(fd);
  // reason stays empty only when all records passed.
  if (!reason.empty())
    qalix::raise(py::module_::import("zipfile").attr("BadZipFile").ptr(), reason);
}

}  // namespace qalix::saved
