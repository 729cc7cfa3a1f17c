#include "core/lock/distributed_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json/conventions.h"
#include "core/lock/store_wrapper.h"
#include "core/metadata/lock_payload.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::lock {
namespace {

namespace os = object_store;

// A wall time in milliseconds well after the epoch, on a whole second.
constexpr std::uint64_t kStart = 1'700'000'000'000ull;

const os::Path kLockPath = os::Path::parse("_manifest/commit.lock");

metadata::LockPayload read_payload(os::ObjectStore& store) {
  return json::from_json<metadata::LockPayload>(store.get(kLockPath).bytes().view());
}

bool exists(os::ObjectStore& store) {
  try {
    store.head(kLockPath);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

void put_raw(os::ObjectStore& store, std::string text) { store.put(kLockPath, os::Bytes(std::move(text))); }

// Waits (without a deadline of its own) until `done` holds; for effects of
// background tasks that signal nothing.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Every test runs on the in-memory store and on the local file system, which both
// offer create-only writes and conditional updates.
class LockTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = std::make_unique<base::TempDir>(base::TempDir::create("lock-test-"));
      store_ = os::LocalFileSystem::make(dir_->path());
    } else {
      store_ = os::InMemory::make();
    }
  }
  DistributedLock make(std::shared_ptr<const LockClock> clock, std::shared_ptr<os::ObjectStore> store = nullptr) {
    return DistributedLock::create(store ? store : store_, kLockPath, 60, std::move(clock));
  }

  std::unique_ptr<base::TempDir> dir_;
  std::shared_ptr<os::ObjectStore> store_;
};

TEST(LockPayloadText, CompactWithOwnerFirst) {
  EXPECT_EQ(encode_payload("a\"b", 1700000060), R"({"owner":"a\"b","expires_at":1700000060})");
}

TEST_P(LockTest, AcquireWritesTheHoldAndReleaseRemovesIt) {
  auto clock = std::make_shared<ManualLockClock>(kStart + 999);
  auto lock = make(clock);
  EXPECT_EQ(lock.owner().size(), 36u);
  HeldLock held = acquire(lock);
  auto payload = read_payload(*store_);
  EXPECT_EQ(payload.owner, lock.owner());
  EXPECT_EQ(payload.expires_at, kStart / 1000 + 60);
  EXPECT_TRUE(clock->sleeps().empty() || clock->sleeps().front() == 30000);
  held.release_and_wait();
  EXPECT_FALSE(exists(*store_));
}

TEST_P(LockTest, ALiveHoldIsRespectedUntilItsGraceHasPassed) {
  // expires_at * 1000 + 5000 equal to now: still held, taken one back-off later.
  std::uint64_t expires_at = kStart / 1000;
  put_raw(*store_, encode_payload("other", expires_at));
  auto clock = std::make_shared<ManualLockClock>(expires_at * 1000 + 5000, /*auto_advance=*/true);
  auto lock = make(clock);
  HeldLock held = acquire(lock);
  clock->set_auto_advance(false);
  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 50u);
  EXPECT_LE(sleeps[0], 99u);
  EXPECT_EQ(read_payload(*store_).owner, lock.owner());
  held.release_and_wait();
}

TEST_P(LockTest, ALapsedHoldIsTakenOverAtOnce) {
  put_raw(*store_, encode_payload("other", kStart / 1000));
  auto clock = std::make_shared<ManualLockClock>(kStart + 5001);
  auto lock = make(clock);
  HeldLock held = acquire(lock);
  EXPECT_EQ(read_payload(*store_).owner, lock.owner());
  held.release_and_wait();
}

TEST_P(LockTest, UnreadableContentIsNeverTakenOver) {
  for (const char* content : {"", "not json", R"({"owner":"x","expires_at":-1})"}) {
    put_raw(*store_, content);
    auto clock = std::make_shared<ManualLockClock>(kStart * 10, /*auto_advance=*/true);
    try {
      acquire(make(clock));
      FAIL() << "took a lock holding " << content;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Failed to acquire distributed lock after 100 attempts");
    }
    auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 100u);
    const std::pair<std::uint64_t, std::uint64_t> expected[] = {{50, 99},   {100, 199},  {200, 399},
                                                                {400, 799}, {800, 1599}, {1600, 3199}};
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      auto [lo, hi] = i < 6 ? expected[i] : std::pair<std::uint64_t, std::uint64_t>{3200, 6399};
      EXPECT_GE(sleeps[i], lo) << i;
      EXPECT_LE(sleeps[i], hi) << i;
    }
    EXPECT_EQ(store_->get(kLockPath).bytes().to_string(), content);
  }
}

TEST_P(LockTest, ExtraMembersOtherOrderAndWhitespaceAreRead) {
  put_raw(*store_, " { \"expires_at\" : 1 , \"note\": [1], \"owner\" : \"other\" } ");
  // The clock moves on by itself, so a hold misread as unreadable ends in the error
  // after the last back-off instead of waiting forever.
  auto clock = std::make_shared<ManualLockClock>(kStart, /*auto_advance=*/true);
  auto lock = make(clock);
  HeldLock held = acquire(lock);  // lapsed long ago: taken over at once
  clock->set_auto_advance(false);
  EXPECT_EQ(read_payload(*store_).owner, lock.owner());
  for (std::uint64_t s : clock->sleeps()) EXPECT_EQ(s, 30000u) << "a back-off before taking the lapsed hold";
  held.release_and_wait();
}

TEST_P(LockTest, AStorageErrorOnTheFirstWriteEndsAtOnce) {
  auto faulty = std::make_shared<testing::ForwardingStore>(store_);
  faulty->refuse_creates = true;
  auto clock = std::make_shared<ManualLockClock>(kStart, /*auto_advance=*/true);
  try {
    acquire(make(clock, faulty));
    FAIL() << "acquired through a refusing store";
  } catch (const base::Error& e) {
    EXPECT_EQ(os::error_kind(e), os::ErrorKind::PermissionDenied);
  }
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_P(LockTest, WithoutConditionalWritesALapsedHoldIsNotTakenOverByDeleteAndCreate) {
  auto faulty = std::make_shared<testing::ForwardingStore>(store_);
  faulty->no_conditional_updates = true;
  put_raw(*store_, encode_payload("other", 1));
  auto clock = std::make_shared<ManualLockClock>(kStart, /*auto_advance=*/true);
  EXPECT_THROW(acquire(make(clock, faulty)), base::Error);
  EXPECT_EQ(read_payload(*store_).owner, "other");
}

TEST_P(LockTest, TwoContendersForALapsedHoldGetOneWinner) {
  for (int round = 0; round < 10; ++round) {
    put_raw(*store_, encode_payload("dead", 1));
    auto clock = std::make_shared<ManualLockClock>(kStart);
    auto a = make(clock);
    auto b = make(clock);
    std::optional<HeldLock> held_a, held_b;
    std::thread ta([&] { held_a.emplace(acquire(a)); });
    std::thread tb([&] { held_b.emplace(acquire(b)); });
    // The winner's heartbeat and the loser's back-off both wait on the clock.
    clock->wait_for_sleepers(2);
    std::string owner = read_payload(*store_).owner;
    ASSERT_TRUE(owner == a.owner() || owner == b.owner());
    std::thread& winner_thread = owner == a.owner() ? ta : tb;
    winner_thread.join();
    std::optional<HeldLock>& winner = owner == a.owner() ? held_a : held_b;
    ASSERT_TRUE(winner.has_value());
    winner->release_and_wait();
    clock->advance(10000);  // the loser retries and takes the free lock
    std::thread& loser_thread = owner == a.owner() ? tb : ta;
    loser_thread.join();
    std::optional<HeldLock>& loser = owner == a.owner() ? held_b : held_a;
    ASSERT_TRUE(loser.has_value());
    EXPECT_EQ(read_payload(*store_).owner, loser->owner());
    loser->release_and_wait();
  }
}

TEST_P(LockTest, HeartbeatRenewsEveryHalfTimeToLive) {
  auto clock = std::make_shared<ManualLockClock>(kStart);
  auto lock = make(clock);
  HeldLock held = acquire(lock);
  clock->wait_for_sleeps(1);
  EXPECT_EQ(clock->sleeps().at(0), 30000u);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    clock->advance(30000);
    clock->wait_for_sleeps(cycle + 1);  // the cycle has ended
    EXPECT_EQ(read_payload(*store_).expires_at, (kStart + cycle * 30000ull) / 1000 + 60);
  }
  EXPECT_FALSE(held.lost());
  held.release_and_wait();
  EXPECT_FALSE(exists(*store_));
}

TEST_P(LockTest, HeartbeatStopsWhenAnotherOwnerTookOver) {
  auto clock = std::make_shared<ManualLockClock>(kStart);
  HeldLock held = acquire(make(clock));
  clock->wait_for_sleeps(1);
  put_raw(*store_, encode_payload("thief", kStart / 1000 + 600));
  clock->advance(30000);
  EXPECT_TRUE(eventually([&] { return held.lost(); }));
  held.release_and_wait();
  EXPECT_EQ(read_payload(*store_).owner, "thief");  // the release leaves it alone
  EXPECT_EQ(clock->sleeps().size(), 1u);            // no further cycle
}

TEST_P(LockTest, DroppingTheHeldLockReleasesItInTheBackground) {
  auto clock = std::make_shared<ManualLockClock>(kStart);
  {
    HeldLock held = acquire(make(clock));
    EXPECT_TRUE(exists(*store_));
  }
  EXPECT_TRUE(eventually([&] { return !exists(*store_); }));
}

INSTANTIATE_TEST_SUITE_P(Stores, LockTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LocalFileSystem" : "InMemory"; });

}  // namespace
}  // namespace vedirivire::core::lock
