// The globals a saved file's pickles name, found by following their opcodes on a model of
// the unpickler's stack and memo (what each value is, as far as the globals need: a text,
// a small number, a global, a short tuple, or anything else) without building anything.
#include "saved_reader.h"

#include <c10/core/ScalarType.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace qalix::saved {
namespace {

using detail::Reader;

// Caps what the model holds at once, counted together by count_one_more: stack values, marks and
// memo entries. The check runs before each addition and fails once the sum reaches 2^20, so at
// most 1,048,576 are held.
constexpr size_t kMaxHeld = size_t(1) << 20;         // values and marks on the stack, memo entries, at once
// Counts the items of every tuple kept whole in one pickle. A tuple that would pass the cap is
// still pushed, but without its items.
constexpr size_t kMaxTupleItems = size_t(1) << 20;   // tuple items modelled, over a pickle
// A budget of text bytes shared by all texts of one pickle. Once it is spent, text() keeps nothing
// more, so later texts are not whole.
constexpr size_t kMaxTextBytes = size_t(8) << 20;    // text bytes kept, over a pickle
// The most bytes kept of one text or one line. Texts longer than this are marked as not whole.
constexpr size_t kKeptText = 256;                    // of one text (a global's module or name)
// A tuple of more items is pushed without its items. For example, a TUPLE of 9 values gives a
// tuple Value with whole false and items null.
constexpr size_t kModelledTuple = 8;                 // the longest tuple whose items are kept

// What the walk knows of one unpickled value. Only texts, numbers, globals and short tuples carry
// content, since those are all a persistent id or a global needs. Everything else is `other`.
struct Value {
  enum class Kind : uint8_t { other, text, bytes, number, global, tuple };
  Kind kind = Kind::other;
  bool whole = true;  // text: all of it kept; number: it fits in 64 bits; tuple: items kept
  int64_t number = 0;
  // Shared pointers let the copies made by DUP, PUT and GET share one string or item list rather
  // than duplicate it.
  std::shared_ptr<const std::string> text;          // text, bytes, a global's "module.name"
  std::shared_ptr<const std::vector<Value>> items;  // tuple

  // Builds a text, bytes or global value. `whole` records whether `s` is the complete text.
  static Value of_text(Kind kind, std::string s, bool whole) {
    Value v;
    v.kind = kind;
    v.whole = whole;
    v.text = std::make_shared<const std::string>(std::move(s));
    return v;
  }
};

// The storage types persistent ids name, with their element sizes.
const std::unordered_map<std::string, uint64_t>& storage_types() {
  // Built on the first call, which C++ runs once even across threads, and never freed. This keeps
  // the table usable during static destruction.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, uint64_t>{{"torch.storage.UntypedStorage", 1}};
    using c10::ScalarType;
    for (ScalarType s : {ScalarType::Float, ScalarType::Double, ScalarType::Half, ScalarType::BFloat16,
                         ScalarType::Long, ScalarType::Int, ScalarType::Short, ScalarType::Char, ScalarType::Byte,
                         ScalarType::Bool, ScalarType::ComplexFloat, ScalarType::ComplexDouble, ScalarType::QInt8,
                         ScalarType::QUInt8, ScalarType::QInt32, ScalarType::QUInt4x2, ScalarType::QUInt2x4})
      (*t)[std::string("torch.") + c10::toString(s) + "Storage"] = c10::elementSize(s);
    return t;
  }();
  return *table;
}

// Runs one pickle opcode by opcode on a model stack and memo, from the Reader's current offset to
// STOP. It returns at the first refused global or call and throws Unreadable on anything it cannot
// follow. Each Walker starts with an empty stack and memo, so pickles share nothing.
class Walker {
 public:
  Walker(Reader& in, const GlobalRules& rules, uint64_t file_size)
      : in_(in), rules_(rules), file_size_(file_size) {}

  // Follows one pickle up to its STOP; the first global `rules` refuse, or nullopt.
  std::optional<std::string> run();

 private:
  // at_ is the file offset of the opcode being handled, set at the top of each loop turn in run().
  [[noreturn]] void fail(const std::string& what) const {
    throw Unreadable("a pickle cannot be followed at byte " + std::to_string(at_) + " of the file: " + what);
  }
  // Values below the latest mark are out of reach of pop and top. For example, with 3 values and a
  // mark at 3, pop fails even though the stack is not empty.
  size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  void count_one_more() const {
    if (stack_.size() + marks_.size() + memo_.size() >= kMaxHeld)
      fail("it holds more than " + std::to_string(kMaxHeld) + " values at once");
  }
  void push(Value v) {
    count_one_more();
    stack_.push_back(std::move(v));
  }
  // Fails rather than reaching below the latest mark or taking from an empty stack.
  Value pop() {
    if (stack_.size() <= base()) fail("it takes a value from an empty stack");
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  Value& top() {
    if (stack_.size() <= base()) fail("it works on the top of an empty stack");
    return stack_.back();
  }
  // Returns the values pushed since the latest mark in push order, then drops them and the mark.
  // The stack shrinks back to the mark's recorded height.
  std::vector<Value> pop_mark() {
    if (marks_.empty()) fail("it takes the values after a mark that was never set");
    std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back())),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
  }
  // Copies the top into the memo without popping it. An index stored again replaces the old entry,
  // but the count is still checked first.
  void store(uint64_t index) {
    count_one_more();
    memo_[index] = top();
  }
  // Pushes a copy of the stored value, so a global or tuple fetched from the memo is judged like
  // the original.
  void fetch(uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) fail("it fetches memo entry " + std::to_string(index) + ", which was never stored");
    push(it->second);
  }
  // Reads all `n` bytes but keeps at most 256, or fewer once the budget is low. For example, with
  // 100 budget bytes left, a 300-byte text keeps 100, marked not whole, and the budget drops to 0.
  Value text(Value::Kind kind, uint64_t n) {
    std::string s;
    const bool whole = in_.take(n, std::min(kKeptText, kMaxTextBytes - text_bytes_), s);
    text_bytes_ += s.size();
    return Value::of_text(kind, std::move(s), whole);
  }
  // A line cut at 256 bytes ends in an ellipsis, so a refused name built from it shows that it was
  // cut.
  std::string line() {
    std::string s;
    if (!in_.line(kKeptText, s)) s += "\xe2\x80\xa6";  // an ellipsis: cut
    return s;
  }
  // At most 19 digits, so the value stays below 10^19 and cannot overflow 64 bits.
  uint64_t line_index() {
    const std::string s = line();
    uint64_t v = 0;
    if (s.empty() || s.size() > 19) fail("a memo index '" + s + "' is not a number");
    for (char c : s) {
      if (c < '0' || c > '9') fail("a memo index '" + s + "' is not a number");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }
  // Items are kept only for at most 8 items and while the per-pickle budget lasts. Otherwise the
  // tuple is marked not whole and its items are dropped.
  Value tuple(std::vector<Value> items) {
    Value v;
    v.kind = Value::Kind::tuple;
    v.whole = items.size() <= kModelledTuple && tuple_items_ + items.size() <= kMaxTupleItems;
    if (v.whole) {
      tuple_items_ += items.size();
      v.items = std::make_shared<const std::vector<Value>>(std::move(items));
    }
    return v;
  }
  // Protocol 0 numbers may end in 'L', which is dropped. For example, "123L" gives 123, whole.
  // "99999999999999999999" overflows strtoll, which sets errno, so the number is not whole.
  // Trailing junk also leaves it not whole.
  Value number_from_line(std::string s) {
    Value v;
    if (!s.empty() && s.back() == 'L') s.pop_back();
    if (s == "00" || s == "01") return v;  // the booleans of protocol 0
    v.kind = Value::Kind::number;
    errno = 0;
    char* end = nullptr;
    v.number = std::strtoll(s.c_str(), &end, 10);
    v.whole = !s.empty() && end == s.c_str() + s.size() && errno == 0;
    return v;
  }
  // Sign-extends from the top bit of the last byte. For example, one byte 0xff gives u = 0xff, bit
  // 7 is set, the upper bits are filled, and the result is -1. Eight bytes need no extension. Zero
  // bytes give 0. More than 8 bytes are skipped and marked not whole.
  Value little_number(uint64_t n) {  // LONG1, LONG4: little-endian two's complement
    Value v;
    v.kind = Value::Kind::number;
    if (n > 8) {
      in_.skip(n);
      v.whole = false;
      return v;
    }
    uint64_t u = n ? in_.little(static_cast<int>(n)) : 0;
    if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);
    v.number = static_cast<int64_t>(u);
    return v;
  }
  // A global named in the pickle: refused unless `rules` name it (as a call or a value).
  bool name_global(std::string full) {
    if (!rules_.calls.count(full) && !rules_.values.count(full)) {
      refused_ = std::move(full);
      return false;
    }
    Value v = Value::of_text(Value::Kind::global, std::move(full), true);
    push(std::move(v));
    return true;
  }
  // A call of `callee` (REDUCE, NEWOBJ, INST, OBJ, BUILD): refused unless a global the rules
  // let the pickle call.
  bool call(const Value& callee) {
    if (callee.kind != Value::Kind::global) fail("it calls an object that no global names");
    if (!rules_.calls.count(*callee.text)) {
      refused_ = *callee.text;
      return false;
    }
    return true;
  }
  void persistent_id(const Value& pid);

  // Shared with the Walkers of later pickles of the same range, so each continues where the last
  // one's STOP left off.
  Reader& in_;
  const GlobalRules& rules_;
  // Bounds storage sizes in persistent ids.
  uint64_t file_size_;
  uint64_t at_ = 0;
  std::vector<Value> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Value> memo_;
  size_t text_bytes_ = 0, tuple_items_ = 0;
  // Set to the refused name just before run() returns it.
  std::optional<std::string> refused_;
};

// A persistent id: ('storage', storage type, key, location, element count[, view]), of no
// more bytes than the file holds (the older form's loader makes the storage at that size
// before it reads the file's bytes into it).
void Walker::persistent_id(const Value& pid) {
  // Only a whole 5- or 6-item tuple can be checked. A longer or budget-cut tuple fails here.
  if (pid.kind != Value::Kind::tuple || !pid.whole || (pid.items->size() != 5 && pid.items->size() != 6))
    fail("a persistent id is not the tuple of a storage");
  const auto& id = *pid.items;
  if ((id[0].kind != Value::Kind::text && id[0].kind != Value::Kind::bytes) || *id[0].text != "storage")
    fail("a persistent id names no storage");
  // The storage type must be a global value, such as "torch.FloatStorage", found in the storage
  // table.
  auto type = id[1].kind == Value::Kind::global ? storage_types().find(*id[1].text) : storage_types().end();
  if (type == storage_types().end()) fail("a persistent id names no storage type");
  // The key and location items are not looked at.
  if (id[4].kind != Value::Kind::number || !id[4].whole || id[4].number < 0)
    fail("a persistent id gives no element count");
  const uint64_t count = static_cast<uint64_t>(id[4].number);
  // Compares by division so count times size cannot overflow. For example, with a file of 1000
  // bytes and FloatStorage (4 bytes), a count of 251 fails because 251 > 250.
  if (count > file_size_ / type->second)
    fail("a storage of " + std::to_string(count) + " elements of " + std::to_string(type->second) +
         " bytes is larger than the file");
}

std::optional<std::string> Walker::run() {
  using K = Value::Kind;
  for (;;) {
    // Recorded before the opcode byte is read, so fail() reports where the opcode starts.
    at_ = in_.offset();
    const uint8_t op = in_.byte();
    switch (op) {
      // A mark records the stack height and counts toward the cap.
      case '(': count_one_more(); marks_.push_back(stack_.size()); break;   // MARK
      // STOP needs a value above the latest mark. Anything left below it is ignored.
      case '.': pop(); return std::nullopt;                                  // STOP
      // With a mark on top and no value above it, POP drops the mark instead.
      case '0':                                                              // POP
        if (stack_.size() > base()) stack_.pop_back();
        else pop_mark();
        break;
      case '1': pop_mark(); break;                                           // POP_MARK
      // Pushes a copy of the top, which must lie above the latest mark.
      case '2': push(top()); break;                                          // DUP
      // The float's text is read and dropped. Its value is never needed.
      case 'F': line(); push(Value()); break;                                // FLOAT
      case 'G': in_.skip(8); push(Value()); break;                           // BINFLOAT
      case 'I': case 'L': push(number_from_line(line())); break;             // INT, LONG
      case 'J': {                                                            // BININT
        Value v;
        v.kind = K::number;
        // Read as signed 32 bits, so ff ff ff ff gives -1.
        v.number = static_cast<int32_t>(static_cast<uint32_t>(in_.little(4)));
        push(v);
        break;
      }
      case 'K': case 'M': {                                                  // BININT1, BININT2
        Value v;
        v.kind = K::number;
        // BININT1 and BININT2 are unsigned, so they are never negative.
        v.number = static_cast<int64_t>(in_.little(op == 'K' ? 1 : 2));
        push(v);
        break;
      }
      case 0x8a: push(little_number(in_.byte())); break;                     // LONG1
      case 0x8b: {                                                           // LONG4
        // The 4-byte length is signed. A negative length stops the walk.
        const int64_t n = static_cast<int32_t>(static_cast<uint32_t>(in_.little(4)));
        if (n < 0) fail("LONG4 has a negative length");
        push(little_number(static_cast<uint64_t>(n)));
        break;
      }
      case 'N': case 0x88: case 0x89: case ']': case '}': case 0x8f:         // NONE, bools, empty list/dict/set
        push(Value());
        break;
      case ')': push(tuple({})); break;                                      // EMPTY_TUPLE
      // The text between the quotes is kept as written. With a backslash its true value is not
      // known, so it is marked not whole.
      case 'S': {                                                            // STRING: a quoted repr
        std::string s = line();
        if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"'))
          fail("a STRING argument is not quoted");
        const bool escaped = s.find('\\') != std::string::npos;
        push(Value::of_text(K::text, s.substr(1, s.size() - 2), !escaped));
        break;
      }
      // Kept raw. Any backslash means an escape that is not decoded, so the text is marked not
      // whole.
      case 'V': {                                                            // UNICODE: raw-unicode-escape
        std::string s = line();
        const bool escaped = s.find('\\') != std::string::npos;
        push(Value::of_text(K::text, std::move(s), !escaped));
        break;
      }
      case 'T': {                                                            // BINSTRING
        const int64_t n = static_cast<int32_t>(static_cast<uint32_t>(in_.little(4)));
        if (n < 0) fail("BINSTRING has a negative length");
        push(text(K::text, static_cast<uint64_t>(n)));
        break;
      }
      case 'U': case 0x8c: push(text(K::text, in_.byte())); break;           // SHORT_BINSTRING, SHORT_BINUNICODE
      case 'X': push(text(K::text, in_.little(4))); break;                   // BINUNICODE
      case 0x8d: push(text(K::text, in_.little(8))); break;                  // BINUNICODE8
      case 'C': push(text(K::bytes, in_.byte())); break;                     // SHORT_BINBYTES
      case 'B': push(text(K::bytes, in_.little(4))); break;                  // BINBYTES
      case 0x8e: push(text(K::bytes, in_.little(8))); break;                 // BINBYTES8
      // The array's bytes are skipped without being kept.
      case 0x96: in_.skip(in_.little(8)); push(Value()); break;              // BYTEARRAY8
      // After the item is popped, top() only checks that a target is still there.
      case 'a': pop(); top(); break;                                         // APPEND
      case 'e': case 'u': case 0x90: pop_mark(); top(); break;               // APPENDS, SETITEMS, ADDITEMS
      case 's': pop(); pop(); top(); break;                                  // SETITEM
      // The values after the mark are dropped; the new collection is an `other`.
      case 'd': case 'l': case 0x91: pop_mark(); push(Value()); break;       // DICT, LIST, FROZENSET
      case 't': push(tuple(pop_mark())); break;                              // TUPLE
      case 0x85: case 0x86: case 0x87: {                                     // TUPLE1, TUPLE2, TUPLE3
        // op minus 0x84 gives 1, 2 or 3 items. They are popped from the back so the items keep
        // their push order.
        std::vector<Value> items(static_cast<size_t>(op - 0x84));
        for (size_t i = items.size(); i-- > 0;) items[i] = pop();
        push(tuple(std::move(items)));
        break;
      }
      case 'p': store(line_index()); break;                                  // PUT
      case 'q': store(in_.byte()); break;                                    // BINPUT
      case 'r': store(in_.little(4)); break;                                 // LONG_BINPUT
      // The index is the number of memo entries so far.
      case 0x94: store(memo_.size()); break;                                 // MEMOIZE
      case 'g': fetch(line_index()); break;                                  // GET
      case 'h': fetch(in_.byte()); break;                                    // BINGET
      case 'j': fetch(in_.little(4)); break;                                 // LONG_BINGET
      case 'c': {                                                            // GLOBAL
        std::string module = line();
        std::string name = line();
        // The refused name is module and name joined by a dot, each perhaps ending in an ellipsis
        // if cut.
        if (!name_global(module + "." + name)) return refused_;
        break;
      }
      case 0x93: {                                                           // STACK_GLOBAL
        // The name is on top, with the module just below it.
        const Value name = pop(), module = pop();
        if (name.kind != K::text || module.kind != K::text)
          fail("STACK_GLOBAL takes its module and name from values that are not texts");
        // A text that is both not whole and empty means the budget was spent before any of it was
        // kept.
        if ((!module.whole && module.text->empty()) || (!name.whole && name.text->empty()))
          fail("STACK_GLOBAL takes its module or name from a text that is not kept");
        // A cut or escaped text may not be the name the pickle really gives, so it is refused as
        // shown, with an ellipsis after each part that is not whole.
        if (!name.whole || !module.whole) {  // cut or escaped: no name the rules give
          refused_ = *module.text + (module.whole ? "" : "\xe2\x80\xa6") + "." + *name.text +
                     (name.whole ? "" : "\xe2\x80\xa6");
          return refused_;
        }
        if (!name_global(*module.text + "." + *name.text)) return refused_;
        break;
      }
      // The class is pushed and judged as a global, then popped back as the callee. Its arguments
      // after the mark are dropped. A global named only in `values` passes the first check but is
      // refused at the call.
      case 'i': {                                                            // INST
        std::string module = line();
        std::string name = line();
        if (!name_global(module + "." + name)) return refused_;
        const Value callee = pop();
        pop_mark();
        if (!call(callee)) return refused_;
        push(Value());
        break;
      }
      case 'o': {                                                            // OBJ
        // The first value after the mark is the class. The rest are its arguments.
        std::vector<Value> items = pop_mark();
        if (items.empty()) fail("OBJ has no class");
        if (!call(items[0])) return refused_;
        push(Value());
        break;
      }
      case 'R': case 0x81: {                                                 // REDUCE, NEWOBJ
        // The arguments are on top and the callee below them.
        pop();
        const Value callee = pop();
        if (!call(callee)) return refused_;
        push(Value());
        break;
      }
      case 0x92: {                                                           // NEWOBJ_EX
        // Pops the keyword arguments, then the positional arguments, leaving the class.
        pop();
        pop();
        const Value callee = pop();
        if (!call(callee)) return refused_;
        push(Value());
        break;
      }
      case 'b': {                                                            // BUILD
        // The state is popped. The target is judged only when it is itself a global value; results
        // of earlier calls, which are `other`, pass.
        pop();
        const Value& target = top();
        if (target.kind == K::global && !call(target)) return refused_;
        break;
      }
      case 'Q': {                                                            // BINPERSID
        // Judges the storage the id names, then leaves an `other` in its place.
        persistent_id(pop());
        push(Value());
        break;
      }
      case 0x80: {                                                           // PROTO
        const uint8_t proto = in_.byte();
        // Protocols 0 to 5 are accepted.
        if (proto > 5) fail("pickle protocol " + std::to_string(proto) + " is unknown");
        break;
      }
      // Frame bodies are read as ordinary opcodes, so only the 8-byte frame length is skipped.
      case 0x95: in_.skip(8); break;                                         // FRAME: a length only
      case 'P': fail("a text persistent id (PERSID) names no storage");
      case 0x82: case 0x83: case 0x84: fail("an extension code names a global through the copyreg registry");
      case 0x97: case 0x98: fail("an out-of-band buffer is not in the file");
      default: {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", op);
        fail(std::string("byte ") + code + " is no pickle opcode");
      }
    }
  }
}

// Follows the pickles of [begin, end) in turn, `count` of them.
std::optional<std::string> walk_pickles(int fd, uint64_t begin, uint64_t end, int count,
                                        const GlobalRules& rules, uint64_t file_size) {
  // One Reader serves every Walker, so the `count` pickles are read back to back from `begin`.
  Reader in(fd, begin, end);
  for (int i = 0; i < count; ++i) {
    Walker walker(in, rules, file_size);
    if (auto refused = walker.run()) return refused;
  }
  return std::nullopt;
}

// Folds ASCII letters only. Other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_without_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

// Built once and never freed. Calls cover tensor, parameter, sparse tensor, OrderedDict and Size
// rebuilding. Values cover storage types and dtype names.
const GlobalRules& plain_tensor_rules() {
  static const GlobalRules* rules = [] {
    auto* r = new GlobalRules;
    // dense tensors and parameters, and sparse tensors (their layout by name, their size)
    r->calls = {"torch._utils._rebuild_tensor_v2", "torch._utils._rebuild_tensor_v3",
                "torch._utils._rebuild_parameter", "collections.OrderedDict",
                "torch._utils._rebuild_sparse_tensor", "torch.serialization._get_layout", "torch.Size"};
    for (const auto& [name, size] : storage_types())
      if (name.find(".Q") == std::string::npos) r->values.insert(name);  // quantized storages left out
    for (int i = 0; i < static_cast<int>(c10::ScalarType::NumOptions); ++i) {
      const auto type = static_cast<c10::ScalarType>(i);
      if (c10::isQIntType(type) || type == c10::ScalarType::Undefined) continue;
      // The first dtype name, for example "float32" for Float, is allowed as "torch.float32".
      const std::string name(c10::getDtypeNames(type).first);
      if (!name.empty()) r->values.insert("torch." + name);
    }
    return r;
  }();
  return *rules;
}

std::optional<std::string> first_refused_global(int fd, const GlobalRules& rules) {
  const uint64_t size = detail::regular_file_size(fd);
  // A file that is not a zip archive is read from byte 0 as five pickles back to back.
  if (!is_zip_form(fd)) return walk_pickles(fd, 0, size, 5, rules, size);
  std::vector<detail::ZipRecord> pickles;
  std::string wanted;
  detail::walk_zip(fd, size, [&](const detail::ZipRecord& r) {
    // Every record's CRC-32 is checked, not only the pickle's.
    detail::check_record(fd, r);
    // The folder comes from the first record. For example, "model/version" gives "model/data.pkl";
    // a first record with no slash fails.
    if (wanted.empty()) {
      const size_t slash = r.name.find('/');
      if (slash == std::string::npos) throw Unreadable("the record '" + r.name + "' is in no archive folder");
      wanted = r.name.substr(0, slash) + "/data.pkl";
    }
    // Matched without ASCII case. Up to 16 copies are kept, and each is walked.
    if (same_without_case(r.name, wanted)) {
      if (pickles.size() >= 16) throw Unreadable("the archive holds its data.pkl record more than 16 times");
      pickles.push_back(r);
    }
  });
  if (pickles.empty()) throw Unreadable("the archive holds no record '" + (wanted.empty() ? "data.pkl" : wanted) + "'");
  // Each record is walked as a single pickle. Storage sizes are still bounded by the whole file's
  // size.
  for (const auto& r : pickles)
    if (auto refused = walk_pickles(fd, r.data_offset, r.data_offset + r.size, 1, rules, size)) return refused;
  return std::nullopt;
}

}  // namespace qalix::saved
