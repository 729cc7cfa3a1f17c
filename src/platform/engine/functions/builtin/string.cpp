// String functions. Positions and lengths count Unicode code points, as in
// PostgreSQL; case mapping is ICU's full Unicode mapping.

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <unordered_map>

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/base/hex.h"
#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
#include "platform/engine/common/cancel.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;
using arrow::Type;

// Largest string a function may produce; beyond it the 32-bit offsets overflow.
constexpr int64_t kMaxStringBytes = std::numeric_limits<int32_t>::max() / 2;

bool row_null(const Args& a, int64_t i) {
  for (const auto& x : a.args)
    if (x.is_null(i)) return true;
  return false;
}

// Arguments with every string one read as Utf8 (32-bit offsets).
Args utf8_args(const ScalarFunctionArgs& in) {
  Args a = prepare_args(in);
  for (auto& x : a.args) {
    if (arrow::is_string_like(x->type_id()) || arrow::is_binary_like(x->type_id()) || x->type_id() == Type::Null) {
      x.array = as_utf8(x.array);
    }
  }
  return a;
}

int64_t int_at(const Arg& a, int64_t i) {
  int64_t r = a.row(i);
  switch (a->type_id()) {
    case Type::Int64: return a->as<arrow::Int64Array>().value(r);
    case Type::Int32: return a->as<arrow::Int32Array>().value(r);
    default: {
      auto s = ScalarValue::from_array(*a.array, r);
      if (auto v = s.to_int64()) return *v;
      if (auto d = s.to_double()) return static_cast<int64_t>(*d);
      return 0;
    }
  }
}

// Work (bytes compared or written) between two checks of the call's cancellation.
constexpr uint64_t kCancelWork = uint64_t{1} << 24;

// The next place of `pat` (not empty) in `s` from `p`, or npos: searched in windows
// of bounded work, with the call's cancellation checked between them (a long pattern
// that nearly matches everywhere costs its length at every position).
size_t find_checked(std::string_view s, std::string_view pat, size_t p, CancelPoint& cancel) {
  const size_t window = std::max<size_t>(4096, kCancelWork / pat.size());
  while (p + pat.size() <= s.size()) {
    size_t last = std::min(s.size() - pat.size(), p + window - 1);
    size_t q = s.substr(0, last + pat.size()).find(pat, p);
    if (q != std::string_view::npos) {
      cancel.tick(q - p + pat.size());
      return q;
    }
    cancel.tick((last + 1 - p) * pat.size());
    p = last + 1;
  }
  return std::string_view::npos;
}

// Writes v at out and moves out past it.
void put(char*& out, std::string_view v) {
  if (v.empty()) return;
  std::memcpy(out, v.data(), v.size());
  out += v.size();
}

// Builds a string column: f(i, out) fills `out` for a row whose arguments are all
// valid and returns false to make the row null.
template <class F>
arrow::ArrayPtr map_strings(const Args& a, F f) {
  arrow::StringBuilder b;
  b.reserve(a.rows);
  std::string tmp;
  // A large value's scratch counts against the query's memory as the builder does.
  std::optional<arrow::ChargedBytes> tmp_held;
  int64_t tmp_charged = 0;
  CancelPoint cancel(kCancelWork);
  for (int64_t i = 0; i < a.rows; ++i) {
    if (row_null(a, i)) {
      b.append_null();
      continue;
    }
    tmp.clear();
    bool kept = f(i, tmp);
    if (auto cap = static_cast<int64_t>(tmp.capacity());
        cap >= arrow::BufferBuilder::kChargedCapacity && cap != tmp_charged) {
      tmp_held.reset();
      tmp_held.emplace(cap);
      tmp_charged = cap;
    }
    cancel.tick(tmp.size() + 64);
    if (kept) {
      if (static_cast<int64_t>(tmp.size()) + b.value_data_length() > std::numeric_limits<int32_t>::max()) {
        exec_err("string result too large");
      }
      b.append(tmp);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

// Builds a string column whose values are written in place: f(i, builder, cancel)
// appends row i's value when its arguments are all valid.
template <class F>
arrow::ArrayPtr build_strings(const Args& a, F f) {
  arrow::StringBuilder b;
  b.reserve(a.rows);
  CancelPoint cancel(kCancelWork);
  for (int64_t i = 0; i < a.rows; ++i) {
    cancel.tick(64);
    if (row_null(a, i)) {
      b.append_null();
    } else {
      f(i, b, cancel);
    }
  }
  return b.finish();
}

template <class T, class B, class F>
arrow::ArrayPtr map_values(const Args& a, F f) {
  B b;
  b.reserve(a.rows);
  for (int64_t i = 0; i < a.rows; ++i) {
    if (row_null(a, i)) {
      b.append_null();
      continue;
    }
    b.append(static_cast<T>(f(i)));
  }
  return b.finish();
}

// A function over strings whose body is a lambda: keeps the family compact.
class StringFn final : public BuiltinScalar {
 public:
  using Kernel = std::function<arrow::ArrayPtr(const Args&, const std::string& name)>;
  using ReturnRule = std::function<DataTypePtr(const std::vector<DataTypePtr>&)>;
  StringFn(std::string name, std::vector<std::string> aliases, Signature sig, ReturnRule ret, Kernel k)
      : BuiltinScalar(std::move(name), std::move(aliases), std::move(sig)), ret_(std::move(ret)), k_(std::move(k)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return ret_(t); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = utf8_args(in);
    auto r = k_(a, name_);
    DataTypePtr want = in.return_type;
    if (!want) {
      std::vector<DataTypePtr> types;
      for (const auto& x : in.args) types.push_back(x.data_type());
      want = ret_(types);
    }
    return finish_result(a, cast_result(r, want));
  }

 private:
  ReturnRule ret_;
  Kernel k_;
};

DataTypePtr same_string(const std::vector<DataTypePtr>& t) { return string_result_like(t.at(0)); }
StringFn::ReturnRule fixed(DataTypePtr t) {
  return [t](const std::vector<DataTypePtr>&) { return t; };
}

std::vector<DataTypePtr> kStrings() { return {arrow::utf8(), arrow::large_utf8()}; }

Signature str_then_int(size_t strings_after = 0) {
  std::vector<Signature> alts;
  for (const auto& s : kStrings()) {
    std::vector<DataTypePtr> t{s, arrow::int64()};
    for (size_t k = 0; k < strings_after; ++k) t.push_back(s);
    alts.push_back(Signature::exact(t));
  }
  return Signature::one_of(std::move(alts));
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void case_map(std::string_view s, bool upper, std::string& out) {
  if (is_ascii(s)) {
    out.assign(s);
    for (auto& c : out) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    return;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  u.toUTF8String(out);
}

void initcap(std::string_view s, std::string& out) {
  bool start = true;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = utf8_next(s, i);
    auto c = static_cast<UChar32>(cp);
    bool alnum = u_isalnum(c);
    utf8_append(out, static_cast<uint32_t>(alnum ? (start ? u_toupper(c) : u_tolower(c)) : c));
    start = !alnum;
  }
}

std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> r;
  size_t i = 0;
  while (i < s.size()) r.push_back(utf8_next(s, i));
  return r;
}

enum class TrimSide { Both, Left, Right };

std::string_view trim(std::string_view s, std::string_view chars, TrimSide side) {
  if (is_ascii(chars)) {
    size_t b = 0, e = s.size();
    if (side != TrimSide::Right)
      while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
    if (side != TrimSide::Left)
      while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
    return s.substr(b, e - b);
  }
  auto set = code_points(chars);
  auto in_set = [&](uint32_t cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
  size_t b = 0, e = s.size();
  if (side != TrimSide::Right) {
    while (b < e) {
      size_t j = b;
      if (!in_set(utf8_next(s, j))) break;
      b = j;
    }
  }
  if (side != TrimSide::Left) {
    while (e > b) {
      size_t j = e - 1;
      while (j > b && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
      size_t k = j;
      if (!in_set(utf8_next(s, k))) break;
      e = j;
    }
  }
  return s.substr(b, e - b);
}

StringFn::Kernel trim_kernel(TrimSide side) {
  return [side](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& out) {
      std::string_view chars = a.size() > 1 ? str_at(a[1], i) : std::string_view(" ");
      out.assign(trim(str_at(a[0], i), chars, side));
      return true;
    });
  };
}

// lpad/rpad: each value's length first, then its bytes written once in place in the
// column (a large one is held once, and counts against the memory limit as it grows).
StringFn::Kernel pad_kernel(bool left) {
  return [left](const Args& a, const std::string& fn) {
    return build_strings(a, [&](int64_t i, arrow::StringBuilder& b, CancelPoint& cancel) {
      std::string_view s = str_at(a[0], i);
      int64_t n = int_at(a[1], i);
      std::string_view fill = a.size() > 2 ? str_at(a[2], i) : std::string_view(" ");
      if (n <= 0) {
        b.append(std::string_view());
        return;
      }
      if (n > kMaxStringBytes / 4) exec_err("{}: requested length {} is too large", fn, n);
      int64_t len = utf8_length(s);
      if (len >= n || fill.empty()) {
        b.append(s.substr(0, utf8_offset(s, n)));
        return;
      }
      // The pad: whole copies of the fill, then the characters of a part of one.
      const int64_t need = n - len, fill_chars = utf8_length(fill);
      const int64_t copies = need / fill_chars;
      const std::string_view rest = fill.substr(0, utf8_offset(fill, need % fill_chars));
      const int64_t pad = copies * static_cast<int64_t>(fill.size()) + static_cast<int64_t>(rest.size());
      const int64_t bytes = pad + static_cast<int64_t>(s.size());
      check_string_room(bytes, b.value_data_length(), fn);
      b.append_filled(bytes, [&](char* out) {
        if (!left) {
          put(out, s);
        }
        for (int64_t k = 0; k < copies; ++k) {
          put(out, fill);
          cancel.tick(fill.size());
        }
        put(out, rest);
        if (left) put(out, s);
      });
    });
  };
}

// PostgreSQL substring: characters from `start` (1-based, may be before the
// string) for `count` characters.
std::string_view substr(std::string_view s, int64_t start, std::optional<int64_t> count, const std::string& fn) {
  int64_t end = std::numeric_limits<int64_t>::max();
  if (count) {
    if (*count < 0) exec_err("negative substring length not allowed: {}({}, {}, {})", fn, "str", start, *count);
    end = start > std::numeric_limits<int64_t>::max() - *count ? end : start + *count;
  }
  int64_t b = std::max<int64_t>(start, 1);
  if (end <= b) return {};
  size_t ob = utf8_offset(s, b - 1);
  size_t oe = end == std::numeric_limits<int64_t>::max() ? s.size() : utf8_offset(s, end - 1);
  if (oe <= ob) return {};
  return s.substr(ob, oe - ob);
}

std::string md5_hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr) != 1) exec_err("md5: digest failed");
  return base::to_hex(digest, len);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i + 2 < s.size()) {
    uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8) | static_cast<uint8_t>(s[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
    i += 3;
  }
  if (i + 1 == s.size()) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (static_cast<uint8_t>(s[i]) << 16) | (static_cast<uint8_t>(s[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string b64_decode(std::string_view s, const std::string& fn) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    const char* p = std::strchr(kB64, c);
    if (p == nullptr || c == '\0') exec_err("{}: invalid base64 character '{}'", fn, c);
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_decode(std::string_view s, const std::string& fn) {
  if (s.size() % 2 != 0) exec_err("{}: hex text of odd length", fn);
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = hex_val(s[i]), l = hex_val(s[i + 1]);
    if (h < 0 || l < 0) exec_err("{}: invalid hex digit in '{}'", fn, s.substr(i, 2));
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

std::string escape_encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u == 0 || u >= 0x80) {
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_decode(std::string_view s, const std::string& fn) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
               s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      exec_err("{}: invalid escape sequence in '{}'", fn, s);
    }
  }
  return out;
}

enum class Codec { Base64, Hex, Escape };

Codec codec_of(std::string_view f, const std::string& fn) {
  std::string l(f);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "base64") return Codec::Base64;
  if (l == "hex") return Codec::Hex;
  if (l == "escape") return Codec::Escape;
  exec_err("{}: unrecognized encoding \"{}\"; expected base64, hex or escape", fn, f);
}

class UuidFn final : public BuiltinScalar {
 public:
  UuidFn() : BuiltinScalar("uuid", {"gen_random_uuid"}, Signature::nullary(Volatility::Volatile)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    arrow::StringBuilder b;
    int64_t n = std::max<int64_t>(a.number_rows, 1);
    for (int64_t i = 0; i < n; ++i) b.append(base::uuid_v4());
    return b.finish();
  }
};

// concat(...): NULL arguments are skipped.
class ConcatFn final : public BuiltinScalar {
 public:
  ConcatFn() : BuiltinScalar("concat", {}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("concat requires at least one argument");
    return std::vector<DataTypePtr>(t.size(), arrow::utf8());
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    for (auto& x : a.args) x.array = as_utf8(x.array);
    // Each value's length first, then its bytes written once in place in the column.
    arrow::StringBuilder b;
    b.reserve(a.rows);
    CancelPoint cancel(kCancelWork);
    for (int64_t i = 0; i < a.rows; ++i) {
      int64_t bytes = 0;
      for (const auto& x : a.args)
        if (!x.is_null(i)) bytes += static_cast<int64_t>(str_at(x, i).size());
      cancel.tick(static_cast<uint64_t>(bytes) + 64);
      check_string_room(bytes, b.value_data_length(), name_);
      b.append_filled(bytes, [&](char* out) {
        for (const auto& x : a.args) {
          if (!x.is_null(i)) put(out, str_at(x, i));
        }
      });
    }
    return finish_result(a, b.finish());
  }
};

// concat_ws(sep, ...): a NULL separator gives NULL; NULL arguments are skipped.
class ConcatWsFn final : public BuiltinScalar {
 public:
  ConcatWsFn() : BuiltinScalar("concat_ws", {}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2) plan_err("concat_ws requires at least two arguments");
    return std::vector<DataTypePtr>(t.size(), arrow::utf8());
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    for (auto& x : a.args) x.array = as_utf8(x.array);
    arrow::StringBuilder b;
    b.reserve(a.rows);
    CancelPoint cancel(kCancelWork);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i)) {
        b.append_null();
        continue;
      }
      std::string_view sep = str_at(a[0], i);
      int64_t bytes = 0, pieces = 0;
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k].is_null(i)) continue;
        bytes += static_cast<int64_t>(str_at(a[k], i).size());
        ++pieces;
      }
      if (pieces > 1) bytes += (pieces - 1) * static_cast<int64_t>(sep.size());
      cancel.tick(static_cast<uint64_t>(bytes) + 64);
      check_string_room(bytes, b.value_data_length(), name_);
      b.append_filled(bytes, [&](char* out) {
        bool first = true;
        for (size_t k = 1; k < a.size(); ++k) {
          if (a[k].is_null(i)) continue;
          if (!first) put(out, sep);
          put(out, str_at(a[k], i));
          first = false;
        }
      });
    }
    return finish_result(a, b.finish());
  }
};

// string_to_array(text, delimiter [, null_text]): a NULL delimiter splits into
// characters; an empty one gives the whole text as the only element.
class StringToArrayFn final : public BuiltinScalar {
 public:
  StringToArrayFn()
      : BuiltinScalar("string_to_array", {"string_to_list"},
                      Signature::one_of({Signature::string(2), Signature::string(3)})) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::list(arrow::utf8()); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = utf8_args(in);
    arrow::ListBuilder b(std::make_unique<arrow::StringBuilder>());
    auto& vb = static_cast<arrow::StringBuilder&>(*b.value_builder());
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i)) {
        b.append_null();
        continue;
      }
      b.append();
      std::string_view s = str_at(a[0], i);
      std::optional<std::string_view> null_text;
      if (a.size() > 2 && !a[2].is_null(i)) null_text = str_at(a[2], i);
      auto push = [&](std::string_view piece) {
        if (null_text && piece == *null_text) {
          vb.append_null();
        } else {
          vb.append(piece);
        }
      };
      if (s.empty()) continue;
      if (a[1].is_null(i)) {
        size_t p = 0;
        while (p < s.size()) {
          size_t q = p;
          utf8_next(s, q);
          push(s.substr(p, q - p));
          p = q;
        }
        continue;
      }
      std::string_view d = str_at(a[1], i);
      if (d.empty()) {
        push(s);
        continue;
      }
      size_t p = 0;
      while (true) {
        size_t q = s.find(d, p);
        if (q == std::string_view::npos) {
          push(s.substr(p));
          break;
        }
        push(s.substr(p, q - p));
        p = q + d.size();
      }
    }
    return finish_result(a, b.finish());
  }
};

}  // namespace

void add_string_functions(ScalarList& out) {
  auto add = [&](std::string name, std::vector<std::string> aliases, Signature sig, StringFn::ReturnRule ret,
                 StringFn::Kernel k) {
    out.push_back(std::make_shared<StringFn>(std::move(name), std::move(aliases), std::move(sig), std::move(ret), std::move(k)));
  };

  add("character_length", {"char_length", "length"}, Signature::string(1), fixed(arrow::int32()),
      [](const Args& a, const std::string&) {
        return map_values<int32_t, arrow::Int32Builder>(a, [&](int64_t i) { return utf8_length(str_at(a[0], i)); });
      });
  add("octet_length", {}, Signature::string(1), fixed(arrow::int32()), [](const Args& a, const std::string&) {
    return map_values<int32_t, arrow::Int32Builder>(a, [&](int64_t i) { return str_at(a[0], i).size(); });
  });
  add("bit_length", {}, Signature::string(1), fixed(arrow::int32()), [](const Args& a, const std::string&) {
    return map_values<int32_t, arrow::Int32Builder>(a, [&](int64_t i) { return str_at(a[0], i).size() * 8; });
  });
  for (bool upper : {false, true}) {
    add(upper ? "upper" : "lower", {upper ? "ucase" : "lcase"}, Signature::string(1), same_string,
        [upper](const Args& a, const std::string&) {
          return map_strings(a, [&](int64_t i, std::string& o) {
            case_map(str_at(a[0], i), upper, o);
            return true;
          });
        });
  }
  add("initcap", {}, Signature::string(1), same_string, [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      initcap(str_at(a[0], i), o);
      return true;
    });
  });
  auto trim_sig = Signature::one_of({Signature::string(1), Signature::string(2)});
  add("btrim", {"trim"}, trim_sig, same_string, trim_kernel(TrimSide::Both));
  add("ltrim", {}, trim_sig, same_string, trim_kernel(TrimSide::Left));
  add("rtrim", {}, trim_sig, same_string, trim_kernel(TrimSide::Right));
  auto pad_sig = Signature::one_of({str_then_int(), str_then_int(1)});
  add("lpad", {}, pad_sig, same_string, pad_kernel(true));
  add("rpad", {}, pad_sig, same_string, pad_kernel(false));
  for (bool left : {true, false}) {
    add(left ? "left" : "right", {}, str_then_int(), same_string, [left](const Args& a, const std::string&) {
      return map_strings(a, [&](int64_t i, std::string& o) {
        std::string_view s = str_at(a[0], i);
        int64_t n = int_at(a[1], i);
        int64_t len = utf8_length(s);
        // A negative count keeps all but |n| characters from the other end.
        int64_t keep = n >= 0 ? std::min(n, len) : std::max<int64_t>(len + n, 0);
        if (left) {
          o.assign(s.substr(0, utf8_offset(s, keep)));
        } else {
          o.assign(s.substr(utf8_offset(s, len - keep)));
        }
        return true;
      });
    });
  }
  std::vector<Signature> sub_alts;
  for (const auto& s : kStrings()) {
    sub_alts.push_back(Signature::exact({s, arrow::int64()}));
    sub_alts.push_back(Signature::exact({s, arrow::int64(), arrow::int64()}));
  }
  add("substr", {"substring"}, Signature::one_of(sub_alts), same_string, [](const Args& a, const std::string& fn) {
    if (a[1].scalar && (a.size() < 3 || a[2].scalar) && !a[1].is_null(0) && (a.size() < 3 || !a[2].is_null(0))) {
      // Constant bounds: each result is a piece of its string, appended as it lies.
      int64_t start = int_at(a[1], 0);
      std::optional<int64_t> count;
      if (a.size() > 2) count = int_at(a[2], 0);
      arrow::StringBuilder b;
      b.reserve(a.rows);
      for (int64_t i = 0; i < a.rows; ++i) {
        if (a[0].is_null(i)) {
          b.append_null();
        } else {
          b.append(substr(str_at(a[0], i), start, count, fn));
        }
      }
      return b.finish();
    }
    return map_strings(a, [&](int64_t i, std::string& o) {
      std::optional<int64_t> count;
      if (a.size() > 2) count = int_at(a[2], i);
      o.assign(substr(str_at(a[0], i), int_at(a[1], i), count, fn));
      return true;
    });
  });
  add("strpos", {"position", "instr"}, Signature::string(2), fixed(arrow::int32()), [](const Args& a, const std::string&) {
    return map_values<int32_t, arrow::Int32Builder>(a, [&](int64_t i) -> int64_t {
      std::string_view s = str_at(a[0], i);
      size_t p = s.find(str_at(a[1], i));
      return p == std::string_view::npos ? 0 : utf8_length(s.substr(0, p)) + 1;
    });
  });
  add("replace", {}, Signature::string(3), same_string, [](const Args& a, const std::string& fn) {
    // Each value's length first (its matches counted), then its bytes written once in
    // place in the column: a value past the memory limit fails before it is built.
    return build_strings(a, [&](int64_t i, arrow::StringBuilder& b, CancelPoint& cancel) {
      std::string_view s = str_at(a[0], i), from = str_at(a[1], i), to = str_at(a[2], i);
      int64_t hits = 0;
      if (!from.empty()) {
        for (size_t p = 0; (p = find_checked(s, from, p, cancel)) != std::string_view::npos; p += from.size()) ++hits;
      }
      if (hits == 0) {
        check_string_room(static_cast<int64_t>(s.size()), b.value_data_length(), fn);
        b.append(s);
        return;
      }
      const int64_t bytes =
          static_cast<int64_t>(s.size()) + hits * (static_cast<int64_t>(to.size()) - static_cast<int64_t>(from.size()));
      check_string_room(bytes, b.value_data_length(), fn);
      b.append_filled(bytes, [&](char* out) {
        size_t p = 0;
        for (size_t q; (q = find_checked(s, from, p, cancel)) != std::string_view::npos; p = q + from.size()) {
          put(out, s.substr(p, q - p));
          put(out, to);
          cancel.tick(to.size());
        }
        put(out, s.substr(p));
      });
    });
  });
  add("translate", {}, Signature::string(3), same_string, [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      auto from = code_points(str_at(a[1], i));
      auto to = code_points(str_at(a[2], i));
      std::string_view s = str_at(a[0], i);
      size_t p = 0;
      while (p < s.size()) {
        uint32_t cp = utf8_next(s, p);
        auto it = std::find(from.begin(), from.end(), cp);
        if (it == from.end()) {
          utf8_append(o, cp);
        } else {
          // Characters of `from` past the end of `to` are deleted.
          auto k = static_cast<size_t>(it - from.begin());
          if (k < to.size()) utf8_append(o, to[k]);
        }
      }
      return true;
    });
  });
  add("repeat", {}, str_then_int(), same_string, [](const Args& a, const std::string& fn) {
    // Each value is written in place in the column: a large one is held once.
    return build_strings(a, [&](int64_t i, arrow::StringBuilder& b, CancelPoint& cancel) {
      std::string_view s = str_at(a[0], i);
      int64_t n = int_at(a[1], i);
      if (n <= 0 || s.empty()) {
        b.append(std::string_view());
        return;
      }
      if (n > kMaxStringBytes / static_cast<int64_t>(s.size())) {
        exec_err("{}: result of {} repetitions of {} bytes is too large", fn, n, s.size());
      }
      const int64_t bytes = static_cast<int64_t>(s.size()) * n;
      check_string_room(bytes, b.value_data_length(), fn);
      b.append_filled(bytes, [&](char* out) {
        for (int64_t k = 0; k < n; ++k) {
          std::memcpy(out + k * static_cast<int64_t>(s.size()), s.data(), s.size());
          cancel.tick(s.size());
        }
      });
    });
  });
  add("reverse", {}, Signature::string(1), same_string, [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      auto cps = code_points(str_at(a[0], i));
      for (auto it = cps.rbegin(); it != cps.rend(); ++it) utf8_append(o, *it);
      return true;
    });
  });
  std::vector<Signature> split_alts;
  for (const auto& s : kStrings()) split_alts.push_back(Signature::exact({s, s, arrow::int64()}));
  add("split_part", {}, Signature::one_of(split_alts), same_string, [](const Args& a, const std::string& fn) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      std::string_view s = str_at(a[0], i), d = str_at(a[1], i);
      int64_t n = int_at(a[2], i);
      if (n == 0) exec_err("{}: field position must not be zero", fn);
      std::vector<std::string_view> parts;
      if (d.empty()) {
        parts.push_back(s);
      } else {
        size_t p = 0;
        while (true) {
          size_t q = s.find(d, p);
          if (q == std::string_view::npos) {
            parts.push_back(s.substr(p));
            break;
          }
          parts.push_back(s.substr(p, q - p));
          p = q + d.size();
        }
      }
      auto cnt = static_cast<int64_t>(parts.size());
      int64_t k = n > 0 ? n - 1 : cnt + n;
      if (k >= 0 && k < cnt) o.assign(parts[static_cast<size_t>(k)]);
      return true;
    });
  });
  for (bool starts : {true, false}) {
    add(starts ? "starts_with" : "ends_with", {}, Signature::string(2), fixed(arrow::boolean()),
        [starts](const Args& a, const std::string&) {
          return map_values<bool, arrow::BooleanBuilder>(a, [&](int64_t i) {
            std::string_view s = str_at(a[0], i), p = str_at(a[1], i);
            return starts ? s.starts_with(p) : s.ends_with(p);
          });
        });
  }
  add("ascii", {}, Signature::string(1), fixed(arrow::int32()), [](const Args& a, const std::string&) {
    return map_values<int32_t, arrow::Int32Builder>(a, [&](int64_t i) -> int64_t {
      std::string_view s = str_at(a[0], i);
      if (s.empty()) return 0;
      size_t p = 0;
      return utf8_next(s, p);
    });
  });
  add("chr", {}, Signature::uniform(1, {arrow::int64()}), fixed(arrow::utf8()), [](const Args& a, const std::string& fn) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      int64_t cp = int_at(a[0], i);
      if (cp == 0) exec_err("{}: null character not permitted", fn);
      if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        exec_err("{}: requested character {} is not a valid Unicode code point", fn, cp);
      }
      utf8_append(o, static_cast<uint32_t>(cp));
      return true;
    });
  });
  auto bin_or_str = Signature::one_of({Signature::string(1), Signature::exact({arrow::binary()})});
  add("md5", {}, bin_or_str, fixed(arrow::utf8()), [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      o = md5_hex(str_at(a[0], i));
      return true;
    });
  });
  add("sha256", {}, bin_or_str, fixed(arrow::utf8()), [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      o = base::sha256_hex(str_at(a[0], i));
      return true;
    });
  });
  auto enc_sig = Signature::one_of({Signature::string(2), Signature::exact({arrow::binary(), arrow::utf8()})});
  add("encode", {}, enc_sig, fixed(arrow::utf8()), [](const Args& a, const std::string& fn) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      std::string_view s = str_at(a[0], i);
      switch (codec_of(str_at(a[1], i), fn)) {
        case Codec::Base64: o = b64_encode(s); break;
        case Codec::Hex: o = base::to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); break;
        case Codec::Escape: o = escape_encode(s); break;
      }
      return true;
    });
  });
  add("decode", {}, Signature::string(2), fixed(arrow::binary()), [](const Args& a, const std::string& fn) {
    arrow::BinaryBuilder b;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (row_null(a, i)) {
        b.append_null();
        continue;
      }
      std::string_view s = str_at(a[0], i);
      switch (codec_of(str_at(a[1], i), fn)) {
        case Codec::Base64: b.append(b64_decode(s, fn)); break;
        case Codec::Hex: b.append(hex_decode(s, fn)); break;
        case Codec::Escape: b.append(escape_decode(s, fn)); break;
      }
    }
    return b.finish();
  });
  add("to_hex", {}, Signature::uniform(1, {arrow::int64()}), fixed(arrow::utf8()), [](const Args& a, const std::string&) {
    return map_strings(a, [&](int64_t i, std::string& o) {
      // Negative numbers print as their 64-bit two's complement, as in PostgreSQL.
      o = fmt::format("{:x}", static_cast<uint64_t>(int_at(a[0], i)));
      return true;
    });
  });
  out.push_back(std::make_shared<UuidFn>());
  out.push_back(std::make_shared<ConcatFn>());
  out.push_back(std::make_shared<ConcatWsFn>());
  out.push_back(std::make_shared<StringToArrayFn>());
}

}  // namespace engine::functions
