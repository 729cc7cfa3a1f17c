// Regular-expression functions over RE2 (UTF-8, Unicode classes such as \p{L}).
// Flags: i (case-insensitive), c (case-sensitive), s (dot matches newline),
// m (multi-line anchors), and for regexp_replace g (every match).

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "platform/arrow/builder.h"
#include "platform/engine/common/cancel.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;

struct Flags {
  std::string inline_flags;
  bool global = false;
};

Flags parse_flags(std::string_view f, const std::string& fn, bool allow_global) {
  Flags r;
  bool i = false, s = false, m = false;
  for (char c : f) {
    switch (c) {
      case 'i': i = true; break;
      case 'c': i = false; break;
      case 's': s = true; break;
      case 'm': m = true; break;
      case 'g':
        if (!allow_global) exec_err("{}() does not support the \"global\" option", fn);
        r.global = true;
        break;
      default: exec_err("{}() does not support the \"{}\" flag", fn, c);
    }
  }
  if (i || s || m) r.inline_flags = std::string("(?") + (i ? "i" : "") + (s ? "s" : "") + (m ? "m" : "") + ")";
  return r;
}

// Compiled patterns of one call: one compile for a constant pattern, a cache for
// pattern columns.
class PatternCache {
 public:
  explicit PatternCache(std::string fn) : fn_(std::move(fn)) {}
  const RE2& get(std::string_view pattern, const std::string& prefix) {
    std::string key = prefix;
    key.append(pattern);
    auto it = cache_.find(key);
    if (it != cache_.end()) return *it->second;
    RE2::Options o;
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingUTF8);
    auto re = std::make_unique<RE2>(key, o);
    if (!re->ok()) exec_err("{}: invalid regular expression '{}': {}", fn_, pattern, re->error());
    if (cache_.size() > 1024) cache_.clear();
    return *cache_.emplace(std::move(key), std::move(re)).first->second;
  }

 private:
  std::string fn_;
  std::unordered_map<std::string, std::unique_ptr<RE2>> cache_;
};

Args regex_args(const ScalarFunctionArgs& in) {
  Args a = prepare_args(in);
  for (auto& x : a.args) {
    if (!arrow::is_integer(x->type_id())) x.array = as_utf8(x.array);
  }
  return a;
}

bool row_null(const Args& a, int64_t i) {
  for (const auto& x : a.args)
    if (x.is_null(i)) return true;
  return false;
}

Signature str_sig(size_t min, size_t max) {
  std::vector<Signature> alts;
  for (size_t n = min; n <= max; ++n) alts.push_back(Signature::string(n));
  return Signature::one_of(std::move(alts));
}

class RegexpLikeFn final : public BuiltinScalar {
 public:
  RegexpLikeFn() : BuiltinScalar("regexp_like", {}, str_sig(2, 3)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::boolean(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = regex_args(in);
    PatternCache cache(name_);
    arrow::BooleanBuilder b;
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (row_null(a, i)) {
        b.append_null();
        continue;
      }
      Flags f = parse_flags(a.size() > 2 ? str_at(a[2], i) : "", name_, false);
      const RE2& re = cache.get(str_at(a[1], i), f.inline_flags);
      auto s = str_at(a[0], i);
      b.append(RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re));
    }
    return finish_result(a, b.finish());
  }
};

// The capture groups of the first match (the whole match when the pattern has no
// groups), NULL when nothing matches.
class RegexpMatchFn final : public BuiltinScalar {
 public:
  RegexpMatchFn() : BuiltinScalar("regexp_match", {}, str_sig(2, 3)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::list(arrow::utf8()); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = regex_args(in);
    PatternCache cache(name_);
    arrow::ListBuilder b(std::make_unique<arrow::StringBuilder>());
    auto& vb = static_cast<arrow::StringBuilder&>(*b.value_builder());
    std::vector<re2::StringPiece> groups;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (row_null(a, i)) {
        b.append_null();
        continue;
      }
      Flags f = parse_flags(a.size() > 2 ? str_at(a[2], i) : "", name_, false);
      const RE2& re = cache.get(str_at(a[1], i), f.inline_flags);
      auto s = str_at(a[0], i);
      int n = re.NumberOfCapturingGroups();
      groups.assign(static_cast<size_t>(n + 1), re2::StringPiece());
      re2::StringPiece text(s.data(), s.size());
      if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
        b.append_null();
        continue;
      }
      b.append();
      for (int g = n == 0 ? 0 : 1; g <= n; ++g) {
        const auto& m = groups[static_cast<size_t>(g)];
        if (m.data() == nullptr) {
          vb.append_null();
        } else {
          vb.append(std::string_view(m.data(), m.size()));
        }
      }
    }
    return finish_result(a, b.finish());
  }
};

// The replacement text in RE2's form: \1..\9 and \0 stand for groups, and \& (the
// PostgreSQL spelling of the whole match) becomes \0.
std::string rewrite_text(std::string_view r) {
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\\' && i + 1 < r.size()) {
      char n = r[i + 1];
      if (n == '&') {
        out += "\\0";
      } else if ((n >= '0' && n <= '9') || n == '\\') {
        out += '\\';
        out += n;
      } else {
        out += "\\\\";
        out += n;
      }
      ++i;
    } else if (r[i] == '\\') {
      out += "\\\\";
    } else {
      out += r[i];
    }
  }
  return out;
}

// The bytes of the character at s[p] (one for an invalid or cut-short one).
size_t char_bytes(std::string_view s, size_t p) {
  auto b = static_cast<unsigned char>(s[p]);
  size_t n = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
  if (n == 0 || p + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[p + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Appends a rewrite in RE2's form (\0 to \9 name the match and its groups, \\ is a
// backslash) for the groups of one match.
void append_rewrite(ChargedText& out, std::string_view rewrite, const re2::StringPiece* groups) {
  size_t k = 0;
  while (k < rewrite.size()) {
    size_t slash = rewrite.find('\\', k);
    if (slash == std::string_view::npos || slash + 1 == rewrite.size()) {
      out.append(rewrite.substr(k));
      return;
    }
    out.append(rewrite.substr(k, slash - k));
    char c = rewrite[slash + 1];
    if (c >= '0' && c <= '9') {
      const re2::StringPiece& g = groups[c - '0'];
      out.append(std::string_view(g.data(), g.size()));
    } else {
      out.append(rewrite.substr(slash + 1, 1));
    }
    k = slash + 2;
  }
}

// Replaces the first match of `re` in `s` (every match when `global`) as RE2's
// Replace and GlobalReplace do: an empty match right after a match is skipped by one
// character. The result grows in a charged buffer, and the call's cancellation is
// checked between matches.
void replace_matches(std::string_view s, const RE2& re, std::string_view rewrite, bool global, ChargedText& out,
                     CancelPoint& cancel) {
  re2::StringPiece groups[10];
  const int n = 1 + RE2::MaxSubmatch(re2::StringPiece(rewrite.data(), rewrite.size()));
  const re2::StringPiece text(s.data(), s.size());
  size_t p = 0;
  std::optional<size_t> last_end;
  while (p <= s.size()) {
    if (!re.Match(text, p, s.size(), RE2::UNANCHORED, groups, n)) break;
    const size_t at = static_cast<size_t>(groups[0].data() - s.data());
    cancel.tick(at - p + groups[0].size() + 64);
    out.append(s.substr(p, at - p));
    if (groups[0].empty() && last_end == at) {
      if (p < s.size()) {
        size_t step = char_bytes(s, p);
        out.append(s.substr(p, step));
        p += step;
      } else {
        ++p;
      }
      continue;
    }
    append_rewrite(out, rewrite, groups);
    p = at + groups[0].size();
    last_end = p;
    if (!global) break;
  }
  if (p < s.size()) out.append(s.substr(p));
}

class RegexpReplaceFn final : public BuiltinScalar {
 public:
  RegexpReplaceFn() : BuiltinScalar("regexp_replace", {}, str_sig(3, 4)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return string_result_like(t.at(0)); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = regex_args(in);
    PatternCache cache(name_);
    arrow::StringBuilder b;
    b.reserve(a.rows);
    ChargedText tmp;
    CancelPoint cancel(uint64_t{1} << 24);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (row_null(a, i)) {
        b.append_null();
        continue;
      }
      Flags f = parse_flags(a.size() > 3 ? str_at(a[3], i) : "", name_, true);
      const RE2& re = cache.get(str_at(a[1], i), f.inline_flags);
      std::string rewrite = rewrite_text(str_at(a[2], i));
      std::string error;
      if (!re.CheckRewriteString(rewrite, &error)) exec_err("{}: invalid replacement '{}': {}", name_, str_at(a[2], i), error);
      tmp.clear();
      replace_matches(str_at(a[0], i), re, rewrite, f.global, tmp, cancel);
      check_string_room(static_cast<int64_t>(tmp.size()), b.value_data_length(), name_);
      b.append(tmp.view());
    }
    return finish_result(a, cast_result(b.finish(), string_result_like(in.args[0].data_type())));
  }
};

// regexp_count(text, pattern [, start [, flags]]): non-overlapping matches from the
// 1-based character position `start`.
class RegexpCountFn final : public BuiltinScalar {
 public:
  RegexpCountFn()
      : BuiltinScalar("regexp_count", {},
                      Signature::one_of({Signature::string(2),
                                         Signature::exact({arrow::utf8(), arrow::utf8(), arrow::int64()}),
                                         Signature::exact({arrow::utf8(), arrow::utf8(), arrow::int64(), arrow::utf8()})})) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::int64(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = regex_args(in);
    PatternCache cache(name_);
    arrow::Int64Builder b;
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (row_null(a, i)) {
        b.append_null();
        continue;
      }
      int64_t start = 1;
      if (a.size() > 2) start = ScalarValue::from_array(*a[2].array, a[2].row(i)).to_int64().value_or(1);
      if (start < 1) exec_err("{}() requires start to be 1 based", name_);
      Flags f = parse_flags(a.size() > 3 ? str_at(a[3], i) : "", name_, false);
      const RE2& re = cache.get(str_at(a[1], i), f.inline_flags);
      auto s = str_at(a[0], i);
      re2::StringPiece text(s.data(), s.size());
      size_t pos = utf8_offset(s, start - 1);
      int64_t count = 0;
      re2::StringPiece m;
      while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        ++count;
        size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
        if (m.empty()) {
          if (end >= text.size()) break;
          size_t p = end;
          utf8_next(s, p);
          pos = p;
        } else {
          pos = end;
        }
      }
      b.append(count);
    }
    return finish_result(a, b.finish());
  }
};

}  // namespace

void add_regex_functions(ScalarList& out) {
  out.push_back(std::make_shared<RegexpLikeFn>());
  out.push_back(std::make_shared<RegexpMatchFn>());
  out.push_back(std::make_shared<RegexpReplaceFn>());
  out.push_back(std::make_shared<RegexpCountFn>());
}

}  // namespace engine::functions
