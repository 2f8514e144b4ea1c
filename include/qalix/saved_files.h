// Files that torch.save writes, read without running any of them: the records of the zip
// form checked against their CRC-32s, and the globals a file's pickles name, found by
// following their opcodes.  The core reads a file through its descriptor, in pieces of
// bounded size, and calls nothing of Python; `check_zip_file` is its form for module code.
#pragma once

#include "qalix/native.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace qalix::saved {

// What makes a file unreadable as torch.save writes it: cut short, a record whose data do
// not match its CRC-32, a pickle whose opcodes cannot be followed, a size larger than the
// file.  The text says what, without the file's name (the caller names the file).
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the file on `fd` starts as a zip archive, the test the framework's loader makes
// (such a file is read as the zip form, any other as the older form: consecutive pickles
// followed by the storages' bytes).
bool is_zip_form(int fd);

// Checks the zip archive on `fd`, a regular file: the end record and the central directory
// read as the framework's reader reads them, every record lying inside the file before the
// directory, stored (torch.save compresses nothing) and its data matching the CRC-32 that
// the directory records (a record saved without one, with CRC 0, is not compared).  Reads
// the records in pieces of at most 1 MiB.  Throws Unreadable.
void check_zip_records(int fd);

// The globals a pickle may name, as "module.name": those it may call (REDUCE, NEWOBJ,
// NEWOBJ_EX, INST, OBJ, and BUILD on the global itself) and those it may only hold as
// values (for example as an argument of a call).
struct GlobalRules {
  std::set<std::string> calls;
  std::set<std::string> values;
};

// What torch.save writes for a dense or sparse tensor or a parameter of any dtype that is
// not quantized: the rebuild functions, OrderedDict (its hooks), a sparse tensor's layout and
// size as calls; the storage types and dtypes as values.
const GlobalRules& plain_tensor_rules();

// Follows the pickles that the framework's loader reads from the file on `fd` and returns
// the first global they name that `rules` do not allow (or that they call though `rules`
// allow it only as a value), as "module.name", or nullopt when there is none.  Nothing of
// the file runs.  The zip form: the records are checked first, as by check_zip_records,
// then the record "<archive>/data.pkl" is followed (<archive> the folder of the first
// record; every record of that name, compared without case, as the reader may pick any);
// the older form: the five pickles from the start of the file (magic number, format
// version, system information, the object, the storage keys).  Every persistent id must
// name a storage of a known storage type and of no more bytes than the file holds.
// Throws Unreadable for what cannot be followed: an opcode outside the pickle protocol, an
// extension code, an out-of-band buffer, a global named by values computed in the pickle,
// a call of something that no global names, a memo entry never stored, a pickle that ends
// early; and for a pickle that would need more than about 1 M values held at once.
std::optional<std::string> first_refused_global(int fd, const GlobalRules& rules);

// For module code: checks the zip archive at `path` (str, bytes or os.PathLike) as
// check_zip_records does, raising zipfile.BadZipFile with the reason when it fails, and the
// OSError of opening it when it cannot be opened.
void check_zip_file(py::handle path);

}  // namespace qalix::saved
