/*
 * Checks two ways of getting at a file's bytes: ranges cut from a buffer already in memory, and a
 * fetch of a whole object that pauses and tries again when file handles run out. The fetch runs
 * against a store that raises a chosen error for its first GETs and counts them, while a callback
 * collects the pauses asked for. Each case thus compares result, GET count and pause list
 * together.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/reader/scan/bytes_reader.h"
#include "platform/base/error.h"
#include "platform/object_store/error.h"
#include "platform/object_store/memory.h"
#include "support/forwarding_store.h"

namespace {

using vedirivire::core::reader::scan::BytesReader;

TEST(BytesReader, RangesAreClampedToTheFileAndShareItsBytes) {
  std::vector<std::uint8_t> data(100);
  for (int i = 0; i < 100; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto file = arrow::Buffer::from_vector(data);
  auto reader = std::make_unique<BytesReader>(file);
  struct Case {
    std::uint64_t offset, length;
    std::int64_t want_first, want_size;
  };
  // The last case guards the arithmetic: 5 + UINT64_MAX wraps to 4, so an end found by plain
  // addition would lie before the start, yet the 95 bytes from 5 on are wanted. Where want_size is
  // 0, want_first is not looked at.
  for (const Case& c : {Case{10, 10, 10, 10}, Case{0, 100, 0, 100}, Case{90, 60, 90, 10}, Case{100, 20, 0, 0},
                        Case{150, 50, 0, 0}, Case{10, 0, 0, 0}, Case{5, UINT64_MAX, 5, 95}}) {
    auto got = reader->read_range({c.offset, c.length});
    ASSERT_EQ(got->size(), c.want_size) << c.offset << "+" << c.length;
    if (c.want_size > 0) {
      EXPECT_EQ(got->data(), file->data() + c.want_first);  // a view, not a copy
    }
  }
  // A range wholly past the end still takes its slot as an empty buffer, so results line up with
  // requests by index.
  auto several = reader->read_ranges({{0, 4}, {96, 4}, {200, 100}});
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[0]->size(), 4);
  EXPECT_EQ(several[1]->size(), 4);
  EXPECT_EQ(several[2]->size(), 0);
  for (int i = 0; i < 2; ++i) {
    try {
      reader->load_metadata({});
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "BytesReader does not load metadata; it is supplied by the caller");
    }
  }
  // The slice has to keep the bytes alive by itself, since both the reader and the test's own
  // handle are dropped before it is read. Byte 3 of a range starting at 96 is 99.
  auto kept = reader->read_range({96, 4});
  reader.reset();
  file.reset();
  EXPECT_EQ(kept->data()[3], 99);
  BytesReader empty(arrow::Buffer::from_vector({}));
  EXPECT_EQ(empty.read_range({0, 10})->size(), 0);
}

// A store whose GETs fail `failures` times with `error`, then serve the object.
class FailingStore final : public test_support::ForwardingStore {
 public:
  FailingStore(int failures, object_store::StoreError error)
      : ForwardingStore(object_store::InMemory::make()), failures_(failures), error_(std::move(error)) {
    inner_->put(object_store::Path::parse("f"), object_store::Bytes(std::string("payload")));
  }
  int gets = 0;
  std::string name() const override { return "failing"; }
  object_store::GetResult get_opts(const object_store::Path& l, const object_store::GetOptions& o) override {
    // The count goes up before the comparison, so failed GETs are counted too: with failures_ at
    // 5, calls 1 to 5 raise and the sixth reaches the inner store.
    if (++gets <= failures_) object_store::raise(error_);
    return inner_->get_opts(l, o);
  }

 private:
  int failures_;
  object_store::StoreError error_;
};

TEST(WholeFileFetch, RetriedOnlyWhileFileHandlesRunOut) {
  using object_store::StoreError;
  using ms = std::chrono::milliseconds;
  const StoreError emfile = StoreError::generic("LocalFileSystem", object_store::errno_source(EMFILE));
  const StoreError enfile = StoreError::generic("LocalFileSystem", object_store::errno_source(ENFILE));
  // The same words without the error kind are some other failure.
  const StoreError words = StoreError::generic("S3", object_store::message_source("Too many open files (os error 24)"));
  // This error carries an errno as well, so having one is not enough to earn a retry.
  const StoreError missing = StoreError::not_found("f", object_store::errno_source(ENOENT));
  struct Case {
    const char* name;
    int failures;
    const StoreError* error;
    bool served;
    int gets;
    // Pauses start at 5 ms and double. Six are the most, so a seventh failure ends the fetch after
    // 5+10+20+40+80+160 = 315 ms of pauses.
    std::vector<ms> pauses;
  } cases[] = {
      {"five EMFILE then success", 5, &emfile, true, 6, {ms(5), ms(10), ms(20), ms(40), ms(80)}},
      {"six ENFILE then success", 6, &enfile, true, 7, {ms(5), ms(10), ms(20), ms(40), ms(80), ms(160)}},
      {"seven EMFILE: given up", 7, &emfile, false, 7, {ms(5), ms(10), ms(20), ms(40), ms(80), ms(160)}},
      {"the words alone", 1, &words, false, 1, {}},
      {"missing object", 1, &missing, false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingStore store(c.failures, *c.error);
    std::vector<ms> pauses;
    auto got = vedirivire::core::reader::scan::fetch_whole_file(store, object_store::Path::parse("f"),
                                                                [&](ms d) { pauses.push_back(d); });
    // Giving up shows as a null result, not as an exception, for the errors not retried as well.
    EXPECT_EQ(got != nullptr, c.served);
    if (got) {
      EXPECT_EQ(*got, "payload");
    }
    EXPECT_EQ(store.gets, c.gets);
    EXPECT_EQ(pauses, c.pauses);
  }
}

}  // namespace
