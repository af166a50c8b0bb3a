/*
 * Converts JSON values to the driver's BSON documents and back. Writing checks the nesting depth
 * first, then walks the value with an explicit stack of open lists and maps, appending scalars at
 * once and beginning and ending a BSON child for each nested level. Reading mirrors this with a
 * stack of BSON iterators, each paired with the JSON value that it fills. The two directions are
 * not symmetric: object identifiers, dates, binary data and decimals are read as plain text, and
 * only the {"$oid": ...} and {"$date": ...} shapes are written back as their own types.
 */
#include "src/mongodb/internal/bson_json.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sms::mongodb::internal {
namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit digits. Bytes missing at the end
// count as zero bits and their digits become '=': the single byte "M" gives "TQ==", "Ma" gives
// "TWE=". With a length of 0 `data` is not read.
std::string Base64(const std::uint8_t* data, std::uint32_t len) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::uint32_t i = 0; i < len; i += 3) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < len) n |= data[i + 1] << 8;
    if (i + 2 < len) n |= data[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < len ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < len ? kDigits[n & 63] : '=';
  }
  return out;
}

// A value that is neither a document nor an array (FromBson walks those).
json::Value FromScalar(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // Built from the length, since a BSON string may contain NUL bytes.
      return std::string(s, len);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      // The subtype is read but not kept, so binary values of every subtype come out as the same
      // kind of text.
      return Base64(data, len);
    }
    case BSON_TYPE_OID: {
      // Room for 24 hexadecimal digits and the closing NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return std::string(hex);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME:
      return FormatDate(bson_iter_date_time(it));
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      return fmt::format("/{}/{}", pattern, options ? options : "");
    }
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0;
      // Only the code text is taken; the null arguments drop the scope document of a CODEWSCOPE
      // value.
      const char* code = bson_iter_type(it) == BSON_TYPE_CODE
                             ? bson_iter_code(it, &len)
                             : bson_iter_codewscope(it, &len, nullptr, nullptr);
      return std::string(code, len);
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return json::Value{{"t", t}, {"i", i}};
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return std::string(text);
    }
    case BSON_TYPE_MINKEY:
      return json::Value{{"$minKey", 1}};
    case BSON_TYPE_MAXKEY:
      return json::Value{{"$maxKey", 1}};
    default:  // null, undefined, db pointers
      return nullptr;
  }
}

// Guards bson_oid_init_from_string, which expects well-formed text and reports no error itself.
bool IsHex24(const std::string& s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// {"$oid": ...} or {"$date": ...}; true when `value` had one of those shapes
// and was appended (or refused through *status).
bool AppendExtended(bson_t* doc, std::string_view key, const json::Value& value, Status* status) {
  // Exactly one key is required: {"$oid": ..., "x": 1} is written as an ordinary map. So is a
  // single key with another name, such as {"$set": ...}, through the last return.
  if (value.size() != 1) return false;
  auto first = value.begin();
  const std::string& name = first.key();
  const json::Value& inner = first.value();
  const int klen = static_cast<int>(key.size());
  if (name == "$oid") {
    if (!inner.is_string() || !IsHex24(inner.get<std::string>())) {
      *status = Error("$oid must be a 24-character hexadecimal text", ErrorKind::kInvalid);
      // True with an error in *status means "recognised but refused". Returning false would make
      // the caller write the faulty value as an ordinary map.
      return true;
    }
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, inner.get<std::string>().c_str());
    bson_append_oid(doc, key.data(), klen, &oid);
    return true;
  }
  if (name == "$date") {
    // Accepts text for ParseDate, an integer, or a float without a fraction: 1500.0 is taken as
    // 1500 milliseconds, while 1500.5 leaves this empty and is refused.
    std::optional<std::int64_t> millis;
    if (inner.is_string()) {
      millis = ParseDate(inner.get<std::string>());
    } else if (inner.is_number_integer()) {
      millis = inner.get<std::int64_t>();
    } else if (inner.is_number_float() &&
               inner.get<double>() == static_cast<double>(static_cast<std::int64_t>(inner.get<double>()))) {
      millis = static_cast<std::int64_t>(inner.get<double>());
    }
    if (!millis) {
      *status = Error("$date must be an RFC 3339 text or integer milliseconds", ErrorKind::kInvalid);
      return true;
    }
    bson_append_date_time(doc, key.data(), klen, *millis);
    return true;
  }
  return false;
}

Status AppendScalar(bson_t* doc, std::string_view key, const json::Value& value);

// One list or map being written: its members still to come and the BSON
// that receives them. Children live in their own allocation, so the stack
// can grow while libbson holds on to a parent.
struct WriteLevel {
  // Points into the caller's JSON, which must stay unchanged for the whole walk.
  const json::Value* value;
  // The caller's document at the outermost level, and `child` at every other.
  bson_t* target;
  std::size_t index = 0;          // the next member
  std::unique_ptr<bson_t> child;  // null for the outermost
};

// The member `index` of a list or map: its key and value.
std::pair<std::string, const json::Value*> MemberAt(const json::Value& container, std::size_t index,
                                                    json::Value::const_iterator& cursor) {
  // BSON stores a list as a document whose keys are the positions as text: "0", "1" and so on.
  if (container.is_array()) return {std::to_string(index), &container[index]};
  // Map iterators cannot jump to a position, so `cursor` remembers the place between calls. This
  // works only if each level has its own cursor and asks for its members in order from 0.
  if (index == 0) cursor = container.begin();
  const auto it = cursor++;
  return {it.key(), &*it};
}

// Ends the BSON of the level on top of `stack` in its parent's and drops it.
void CloseLevel(std::vector<WriteLevel>& stack) {
  // Takes the child out before the pop, which would otherwise free it while the parent still has
  // to end it. It is freed when this function returns.
  std::unique_ptr<bson_t> done = std::move(stack.back().child);
  const bool array = stack.back().value->is_array();
  stack.pop_back();
  // The outermost level has no child; its BSON belongs to the caller, who ends it where needed.
  if (!done) return;
  bson_t* parent = stack.back().target;
  array ? bson_append_array_end(parent, done.get()) : bson_append_document_end(parent, done.get());
}

// Appends one member to the level on top of `stack`: a scalar or extended
// value at once, a list or map as a new level.
Status AppendMember(std::vector<WriteLevel>& stack, json::Value::const_iterator& cursor) {
  WriteLevel& top = stack.back();
  auto [key, item] = MemberAt(*top.value, top.index++, cursor);
  // BSON keys end at their first NUL, so such a key would be stored cut short.
  if (key.find('\0') != std::string::npos)
    return Error("a document key holds a NUL byte", ErrorKind::kInvalid);
  if (!item->is_structured()) return AppendScalar(top.target, key, *item);
  Status st;
  // Tried before a child is begun: once begun, the parent would already hold a nested document
  // under this key.
  if (item->is_object() && AppendExtended(top.target, key, *item, &st)) return st;
  auto child = std::make_unique<bson_t>();
  const int klen = static_cast<int>(key.size());
  item->is_array() ? bson_append_array_begin(top.target, key.data(), klen, child.get())
                   : bson_append_document_begin(top.target, key.data(), klen, child.get());
  bson_t* target = child.get();
  stack.push_back({item, target, 0, std::move(child)});  // `top` is not used after this
  return OkStatus();
}

// Appends the members of `container` (a list or map) to `doc`, walking with
// a stack of its own rather than recursing. Every child begun is ended, also
// after an error.
Status AppendMembers(bson_t* doc, const json::Value& container) {
  std::vector<WriteLevel> stack;
  // Runs parallel to `stack`, one cursor for each open level, and must grow and shrink with it.
  std::vector<json::Value::const_iterator> cursors;
  stack.push_back({&container, doc, 0, nullptr});
  cursors.emplace_back();
  Status status;
  while (status.ok() && !stack.empty()) {
    // A finished level closes on the pass after its last member, and an empty list or map on the
    // pass after it was opened. For {"a": [1, 2]} the walk opens "a", writes 1 and 2, closes the
    // list, then closes the map.
    if (stack.back().index == stack.back().value->size()) {
      CloseLevel(stack);
      cursors.pop_back();
      continue;
    }
    const std::size_t depth = stack.size();
    status = AppendMember(stack, cursors.back());
    // AppendMember adds a level only when it opened a list or map; a scalar, an extended value or
    // an error leaves the depth as it was.
    if (stack.size() > depth) cursors.emplace_back();
  }
  while (stack.size() > 1) CloseLevel(stack);
  // After an error the loop above has ended the open children from the innermost outwards; after
  // success the stack was already empty.
  return status;
}

Status AppendScalar(bson_t* doc, std::string_view key, const json::Value& value) {
  const int klen = static_cast<int>(key.size());
  using T = json::Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      bson_append_null(doc, key.data(), klen);
      return OkStatus();
    case T::boolean:
      bson_append_bool(doc, key.data(), klen, value.get<bool>());
      return OkStatus();
    case T::number_integer: {
      auto n = value.get<std::int64_t>();
      // Integers take the smallest BSON type that holds them: 2147483647 is written as int32,
      // 2147483648 as int64. The type in the database thus depends on the value.
      if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
        bson_append_int32(doc, key.data(), klen, static_cast<std::int32_t>(n));
      } else {
        bson_append_int64(doc, key.data(), klen, n);
      }
      return OkStatus();
    }
    case T::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        bson_append_int32(doc, key.data(), klen, static_cast<std::int32_t>(n));
      } else if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        bson_append_int64(doc, key.data(), klen, static_cast<std::int64_t>(n));
      } else {
        // BSON has no unsigned 64-bit type. Values above 9223372036854775807 become doubles and
        // may lose their last digits.
        bson_append_double(doc, key.data(), klen, static_cast<double>(n));
      }
      return OkStatus();
    }
    case T::number_float:
      bson_append_double(doc, key.data(), klen, value.get<double>());
      return OkStatus();
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      // The length is passed along, so NUL bytes inside a text are kept; only keys must be free of
      // them.
      bson_append_utf8(doc, key.data(), klen, s.data(), static_cast<int>(s.size()));
      return OkStatus();
    }
    case T::binary: {
      const auto& b = value.get_binary();
      bson_append_binary(doc, key.data(), klen, BSON_SUBTYPE_BINARY, b.data(),
                         static_cast<std::uint32_t>(b.size()));
      return OkStatus();
    }
    case T::object:
    case T::array:
      break;  // AppendMembers writes these
  }
  return OkStatus();
}

}  // namespace

// Writes one value under `key` into a document that the caller is building, by the same rules
// AppendMember uses for nested members. The key and depth checks come before the first append, so
// a refusal there leaves `doc` untouched.
Status AppendValue(bson_t* doc, std::string_view key, const json::Value& value) {
  if (key.find('\0') != std::string_view::npos) {
    return Error("a document key holds a NUL byte", ErrorKind::kInvalid);
  }
  if (!value.is_structured()) return AppendScalar(doc, key, value);
  if (json::DeeperThan(value)) return json::DepthError();
  Status st;
  if (value.is_object() && AppendExtended(doc, key, value, &st)) return st;
  const int klen = static_cast<int>(key.size());
  bson_t child;
  value.is_array() ? bson_append_array_begin(doc, key.data(), klen, &child)
                   : bson_append_document_begin(doc, key.data(), klen, &child);
  st = AppendMembers(&child, value);
  // Ended even when AppendMembers failed, because the parent cannot be used while a child is open.
  // After such an error `doc` keeps the members written so far, so the caller has to look at the
  // status.
  value.is_array() ? bson_append_array_end(doc, &child) : bson_append_document_end(doc, &child);
  return st;
}

// The root goes straight to AppendMembers, so {"$oid": ...} at the top is written as an ordinary
// field; the extended shapes count only for values below it. No partial document leaves this
// function on an error.
Result<BsonPtr> ToBson(const json::Value& object) {
  if (!object.is_object()) return Error("a document must be a JSON object", ErrorKind::kInvalid);
  if (json::DeeperThan(object)) return json::DepthError();
  BsonPtr doc = NewBson();
  Status st = AppendMembers(doc.get(), object);
  if (!st.ok()) return st.error();
  return doc;
}

Result<json::Value> FromBson(const bson_t* doc) {
  // One level per open document or array: its iterator and the value that
  // receives its members. The walk keeps this stack instead of recursing.
  struct ReadLevel {
    bson_iter_t it;
    // Points into the parent's value. It stays good because the parent receives no further member
    // until this level is popped.
    json::Value* out;
    bool array;
  };
  json::Value root = json::Value::object();
  std::vector<ReadLevel> stack(1);
  // A document that cannot be iterated reads as an empty object, not as an error.
  if (!bson_iter_init(&stack[0].it, doc)) return root;
  stack[0].out = &root;
  stack[0].array = false;
  while (!stack.empty()) {
    ReadLevel& top = stack.back();
    if (!bson_iter_next(&top.it)) {
      stack.pop_back();
      continue;
    }
    // Appending may move the earlier members of a list; none of them is
    // still open below this level.
    json::Value& slot = top.array ? top.out->emplace_back() : (*top.out)[bson_iter_key(&top.it)];
    const bson_type_t type = bson_iter_type(&top.it);
    if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) {
      slot = FromScalar(&top.it);
      continue;
    }
    const bool array = type == BSON_TYPE_ARRAY;
    // Set before descending, so that an empty list or map still appears with its proper type. For
    // a key that occurs twice, the later value replaces the earlier one.
    slot = array ? json::Value::array() : json::Value::object();
    ReadLevel child{{}, &slot, array};
    if (!bson_iter_recurse(&top.it, &child.it)) continue;
    // Counts the level about to be opened, and the root is level one. Input nested deeper than
    // kMaxDepth gives an error rather than a shortened value.
    if (stack.size() + 1 > static_cast<std::size_t>(json::kMaxDepth)) return json::DepthError();
    stack.push_back(child);
  }
  return root;
}

// Writes the time in the process's local zone with its offset, in a form that ParseDate reads
// back. A fraction appears only when the milliseconds are not zero.
std::string FormatDate(std::int64_t millis) {
  std::int64_t secs = millis / 1000;
  int ms = static_cast<int>(millis % 1000);
  // Division rounds towards zero, so times before 1970 give a negative remainder. For -1 this
  // turns 0 s and -1 ms into -1 s and 999 ms, the last millisecond of 1969 in UTC.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (ms != 0) {
    // Padded to three digits before the trailing zeros go: 50 becomes ".050", then ".05", and 120
    // becomes ".12". The stripping ends because `ms` is not zero here.
    std::string frac = fmt::format(".{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive after the sign was noted, so that hours and minutes do not each print a minus:
  // -12600 gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// Returns milliseconds since 1970 in UTC, or nothing when the text does not fit. A zone is
// required, either Z or an offset such as +02:00; a time without one is refused.
std::optional<std::int64_t> ParseDate(std::string_view text) {
  std::string s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %2d also accepts a single digit, so the count of characters consumed is compared with the full
  // width: "2024-1-05T10:00:00" uses 18 and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the third are read past but dropped, without rounding: ".1239" gives 123.
      if (digits < 3) ms = ms * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" gives 5, then 500.
    for (int i = digits; i < 3; ++i) ms *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone. A second of 60 is let through for leap seconds, and timegm
  // carries it into the next minute.
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the process's zone, so the offset is subtracted
  // afterwards: 1970-01-01T02:00:00.5+02:00 gives 7200 - 7200 = 0 s, and 500 ms in the end.
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return secs * 1000 + ms;
}

}  // namespace sms::mongodb::internal
