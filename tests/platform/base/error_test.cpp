#include "platform/base/error.h"

#include <thread>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

class Wrapper final : public base::ErrorValue {
 public:
  explicit Wrapper(base::IoError inner) : inner_(std::move(inner)) {}
  std::string display() const override { return "wrapper failed: " + inner_.display(); }
  const base::ErrorValue* source() const override { return &inner_; }

 private:
  base::IoError inner_;
};

TEST(Error, OutermostLayerIsTheText) {
  base::Error e("disk on fire");
  EXPECT_STREQ(e.what(), "disk on fire");
  e.add_context("Failed to write segment");
  e.add_context("flush failed");
  EXPECT_STREQ(e.what(), "flush failed");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"flush failed", "Failed to write segment", "disk on fire"}));
}

TEST(Error, ChainContinuesThroughWrappedSources) {
  auto e = base::Error::from(Wrapper(base::IoError(base::IoError::Kind::NotFound, "no such file")));
  e.add_context("reading manifest");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading manifest", "wrapper failed: no such file", "no such file"}));
  ASSERT_NE(e.find<base::IoError>(), nullptr);
  EXPECT_EQ(e.find<base::IoError>()->kind(), base::IoError::Kind::NotFound);
  EXPECT_EQ(e.find<base::MessageError>(), nullptr);
}

TEST(Error, WithContextPassesValuesAndFormatsOnlyOnFailure) {
  int calls = 0;
  EXPECT_EQ(base::with_context("never {}", 1, [&] { return 41 + 1; }), 42);
  try {
    base::with_context("Failed to load manifest v{}", 7, [&]() -> int {
      ++calls;
      base::fail("bad byte at {}", 12);
    });
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to load manifest v7");
    EXPECT_EQ(e.chain().back(), "bad byte at 12");
  }
  EXPECT_EQ(calls, 1);
}

TEST(Error, ForeignExceptionsBecomeReports) {
  try {
    base::with_context("opening", [] { throw std::system_error(ENOENT, std::generic_category()); });
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "opening");
    ASSERT_NE(e.find<base::IoError>(), nullptr);
    EXPECT_EQ(e.find<base::IoError>()->os_code(), ENOENT);
  }
  auto e = base::Error::from_exception(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_STREQ(e.what(), "boom");
}

// The standard library's texts of a failed allocation or a broken precondition name
// no cause: such exceptions become messages that say what happened.
TEST(Error, StandardExceptionsBecomeMessagesOfTheirOwn) {
  struct C {
    std::exception_ptr ep;
    const char* text;
  };
  const C cases[] = {
      {std::make_exception_ptr(std::length_error("vector::_M_default_append")), "out of memory"},
      {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {std::make_exception_ptr(std::out_of_range("vector::_M_range_check")), "internal error"},
      {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
  };
  for (const auto& c : cases) {
    std::string text = base::Error::from_exception(c.ep).what();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("vector::"), std::string::npos) << text;
  }
}

TEST(Error, MovesBetweenThreads) {
  std::exception_ptr ep;
  std::thread t([&] {
    try {
      throw base::Error("from worker").add_context("outer");
    } catch (...) {
      ep = std::current_exception();
    }
  });
  t.join();
  auto e = base::Error::from_exception(ep);
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "from worker"}));
}

}  // namespace
