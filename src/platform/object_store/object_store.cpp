#include "platform/object_store/object_store.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/object_store/internal.h"

namespace object_store {

std::pair<std::uint64_t, std::uint64_t> GetRange::resolve(std::uint64_t size, const std::string& store) const {
  auto fail = [&](std::string message) -> std::pair<std::uint64_t, std::uint64_t> {
    raise(StoreError::generic(store, message_source(std::move(message))));
  };
  switch (kind) {
    case Kind::Bounded:
      if (first > second) return fail(fmt::format("Range started at {} and ended at {}", first, second));
      if (first == second) {
        if (first > size)
          return fail(fmt::format("Wanted range starting at {}, but object was only {} bytes long", first, size));
        return {first, first};
      }
      if (first >= size)
        return fail(fmt::format("Wanted range starting at {}, but object was only {} bytes long", first, size));
      return {first, std::min(second, size)};
    case Kind::Offset:
      if (first > size)
        return fail(fmt::format("Wanted range starting at {}, but object was only {} bytes long", first, size));
      return {first, size};
    case Kind::Suffix:
      return {size - std::min(first, size), size};
  }
  return {0, size};
}

GetResult::GetResult(ObjectMeta meta_in, std::pair<std::uint64_t, std::uint64_t> range_in,
                     std::unique_ptr<ObjectReader> body, std::map<std::string, std::string> attributes_in)
    : meta(std::move(meta_in)), range(range_in), attributes(std::move(attributes_in)), body_(std::move(body)) {}

std::size_t GetResult::read(void* out, std::size_t size) { return body_ ? body_->read(out, size) : 0; }

Bytes GetResult::bytes() {
  if (!body_) return Bytes();
  std::uint64_t expected = range.second - range.first;
  if (expected >= (std::uint64_t{1} << 40)) expected = 0;  // not believed: read as it comes
  WritableBytes buffer(static_cast<std::size_t>(expected));
  const std::size_t size = buffer.capacity();
  std::size_t filled = 0;
  while (filled < size) {
    std::size_t n = body_->read(buffer.data() + filled, size - filled);
    if (n == 0) break;
    filled += n;
  }
  char tail[16384];
  std::size_t extra = filled == size ? body_->read(tail, sizeof tail) : 0;
  if (extra == 0) return std::move(buffer).finish(filled);
  // The body holds more than its range announced: all of it, in one string.
  std::string out(buffer.data(), filled);
  out.append(tail, extra);
  while (std::size_t n = body_->read(tail, sizeof tail)) out.append(tail, n);
  return Bytes(std::move(out));
}

ListStream ListStream::from_vector(std::vector<ObjectMeta> items) {
  auto state = std::make_shared<std::pair<std::vector<ObjectMeta>, std::size_t>>(std::move(items), 0);
  return ListStream([state]() -> std::optional<ObjectMeta> {
    if (state->second >= state->first.size()) return std::nullopt;
    return std::move(state->first[state->second++]);
  });
}

std::vector<ObjectMeta> ListStream::collect() {
  std::vector<ObjectMeta> out;
  while (auto item = next()) out.push_back(std::move(*item));
  return out;
}

Bytes ObjectStore::get_range(const Path& location, std::uint64_t start, std::uint64_t end) {
  GetOptions options;
  options.range = GetRange::bounded(start, end);
  return get_opts(location, options).bytes();
}

std::vector<Bytes> ObjectStore::get_ranges(const Path& location,
                                           const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) out.push_back(get_range(location, start, end));
  return out;
}

ObjectMeta ObjectStore::head(const Path& location) {
  GetOptions options;
  options.head = true;
  return get_opts(location, options).meta;
}

ListStream ObjectStore::list_with_offset(const Path& prefix, const Path& offset) {
  auto inner = std::make_shared<ListStream>(list(prefix));
  return ListStream([inner, offset]() -> std::optional<ObjectMeta> {
    while (auto item = inner->next()) {
      if (item->location > offset) return item;
    }
    return std::nullopt;
  });
}

ListResult ObjectStore::list_with_delimiter(const Path& prefix) {
  ListResult out;
  ListStream stream = list(prefix);
  while (auto item = stream.next()) {
    auto rest = item->location.strip_prefix(prefix);
    if (!rest || rest->empty()) continue;
    if (rest->size() == 1) {
      out.objects.push_back(std::move(*item));
    } else {
      Path common = prefix.join(Path::from_encoded((*rest)[0]));
      if (out.common_prefixes.empty() || out.common_prefixes.back() != common) out.common_prefixes.push_back(common);
    }
  }
  // The listing is in path order, but "a/b.x" sorts between "a/b" and "a/b/c", so
  // the prefixes need their own pass.
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  out.common_prefixes.erase(std::unique(out.common_prefixes.begin(), out.common_prefixes.end()),
                            out.common_prefixes.end());
  return out;
}

void ObjectStore::rename(const Path& from, const Path& to) {
  copy(from, to);
  delete_object(from);
}

void ObjectStore::rename_if_not_exists(const Path& from, const Path& to) {
  copy_if_not_exists(from, to);
  delete_object(from);
}

namespace internal {

void check_get_conditions(const ObjectMeta& meta, const GetOptions& options) {
  const std::string& path = meta.location.as_str();
  std::string tag = meta.e_tag.value_or("");
  if (options.if_match && *options.if_match != "*" && *options.if_match != tag) {
    raise(StoreError::precondition(path, message_source(fmt::format("{} does not match {}", tag, *options.if_match))));
  }
  if (options.if_none_match && (*options.if_none_match == "*" || *options.if_none_match == tag)) {
    raise(StoreError::not_modified(path, message_source(fmt::format("{} matches {}", tag, *options.if_none_match))));
  }
  if (options.if_unmodified_since && meta.last_modified > *options.if_unmodified_since) {
    raise(StoreError::precondition(path, message_source("Object modified since the given time")));
  }
  if (options.if_modified_since && meta.last_modified <= *options.if_modified_since) {
    raise(StoreError::not_modified(path, message_source("Object not modified since the given time")));
  }
}

std::size_t BytesReader::read(void* out, std::size_t size) {
  std::size_t n = std::min(size, data_.size() - pos_);
  if (n > 0) std::memcpy(out, data_.chars() + pos_, n);
  pos_ += n;
  return n;
}

void require_object_path(const Path& location) {
  if (location.is_root()) raise(StoreError::invalid_path(message_source("An empty path names no object")));
}

}  // namespace internal
}  // namespace object_store
