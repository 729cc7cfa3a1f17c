/*
 * Exercises the disk cache for store objects: loading and mapping through a FileCacheHandle, the
 * copies and ".meta" records left in its directory, eviction past a size bound, preparation of a
 * private directory, and offers of bytes just written. The fixture puts a CountingStore in front
 * of an InMemory store, so a test tells a cached answer from a fetched one by the gets and heads
 * counters, and breaks either kind of request with a flag. Objects are changed behind that
 * wrapper, as another writer would change them, and the next load has to notice.
 */
#include "core/cache/disk_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/cache/counting_store.h"
#include "core/cache/written.h"
#include "platform/base/error.h"
#include "platform/base/mmap.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"
#include "support/scoped_env.h"

namespace vedirivire::core::cache {
namespace {

namespace fs = std::filesystem;
namespace os = object_store;

// Sorted because directory_iterator promises no order, so the result can be compared with a
// literal list. A missing directory throws, so tests of absent directories ask fs::exists instead.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stream closes when the function returns, so the content is in the file before the cache
// looks at it.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Gives each test its own temporary directory, store and handle. The order of the members matters:
// store_ is built from inner_, and tmp_ comes first so that its directory outlives the stores and
// the handle.
class DiskCacheTest : public ::testing::Test {
 protected:
  DiskCacheTest()
      : tmp_(base::TempDir::create("disk-cache-test-")),
        inner_(os::InMemory::make()),
        store_(std::make_shared<testing::CountingStore>(inner_)) {
    dir_ = *prepare_private_dir(tmp_.path() / "cache");
    handle_ = FileCacheHandle{dir_, store_};
    put("idx/a.inv.parquet", "0123456789");
  }
  // Writes to inner_ directly, so the cache learns of the change only by asking store_.
  void put(const std::string& path, const std::string& bytes) { inner_->put(os::Path::parse(path), os::Bytes(bytes)); }
  // The name depends on the store as well as the path, so it is derived from the same store_ that
  // handle_ uses.
  std::string copy_name(const std::string& path) const { return local_copy_name(*store_, path); }

  base::TempDir tmp_;
  std::shared_ptr<os::InMemory> inner_;
  std::shared_ptr<testing::CountingStore> store_;
  fs::path dir_;
  FileCacheHandle handle_;
};

TEST_F(DiskCacheTest, WithoutADirectoryItIsOnePlainRead) {
  FileCacheHandle plain{std::nullopt, store_};
  EXPECT_EQ(load_file_bytes(plain, "idx/a.inv.parquet").to_string(), "0123456789");
  EXPECT_EQ(store_->gets, 1);
  EXPECT_EQ(store_->heads, 0);
  EXPECT_THROW(load_file_bytes(plain, "idx/missing"), base::Error);
  try {
    mmap_cached_file(plain, "idx/a.inv.parquet");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Disk cache disabled, cannot memory map files");
  }
  // The second read is that of the missing object, which is counted before the inner store is
  // asked. The refused mapping reads nothing.
  EXPECT_EQ(store_->gets, 2);
  EXPECT_TRUE(files_in(dir_).empty());
}

TEST_F(DiskCacheTest, ACopyIsKeptAndServesTheNextLoad) {
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "0123456789");
  std::string name = copy_name("idx/a.inv.parquet");
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(files_in(dir_), (std::vector<std::string>{name, name + ".meta"}));  // no temporary file left
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "0123456789");
  // Two loads cost one fetch but two head requests: a copy is checked against the store's current
  // object before it serves.
  EXPECT_EQ(store_->gets, 1);
  EXPECT_EQ(store_->heads, 2);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
  // The mask 077 covers the group and other bits, so the copy must be closed to everyone but its
  // owner.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(DiskCacheTest, APlantedFileOfTheRightLengthIsRefused) {
  std::string name = copy_name("idx/a.inv.parquet");
  // No ".meta" record stands beside this file yet, and a matching length does not make up for
  // that.
  write_file(dir_ / name, "EVILEVIL!!");  // same length as the object
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "0123456789");
  EXPECT_EQ(store_->gets, 1);
  // A planted copy with a record copied from a genuine one fails the digest.
  write_file(dir_ / name, "EVILEVIL!!");
  // Mapping makes the same check as loading. The second get fetches the genuine bytes again in
  // place of the planted ones.
  EXPECT_EQ(mmap_cached_file(handle_, "idx/a.inv.parquet")->view(), "0123456789");
  EXPECT_EQ(store_->gets, 2);
}

TEST_F(DiskCacheTest, AChangedObjectOfTheSameLengthIsFetchedAgain) {
  load_file_bytes(handle_, "idx/a.inv.parquet");
  // Both contents have ten bytes, so the length cannot reveal the change; it has to show in what
  // the head request answers.
  put("idx/a.inv.parquet", "abcdefghij");
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "abcdefghij");
  EXPECT_EQ(store_->gets, 2);
}

TEST_F(DiskCacheTest, WithoutAHeadAnswerAnIntactCopyServes) {
  load_file_bytes(handle_, "idx/a.inv.parquet");
  store_->fail_heads = true;
  // With the object gone a fetch could not succeed, so the right bytes below can come only from
  // the copy.
  inner_->delete_object(os::Path::parse("idx/a.inv.parquet"));
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "0123456789");
  EXPECT_EQ(mmap_cached_file(handle_, "idx/a.inv.parquet")->view(), "0123456789");
  EXPECT_EQ(store_->gets, 1);
}

TEST_F(DiskCacheTest, CopiesAreKeyedByStoreAndPathText) {
  auto other = std::make_shared<testing::CountingStore>(os::InMemory::make());
  EXPECT_NE(local_copy_name(*store_, "a"), local_copy_name(*other, "a"));
  // The path is taken as text, without normalizing: two spellings of one location get two copies.
  EXPECT_NE(copy_name("idx/a"), copy_name("idx//a"));
  auto tmp1 = base::TempDir::create("lfs-");
  auto tmp2 = base::TempDir::create("lfs-");
  EXPECT_NE(local_copy_name(*os::LocalFileSystem::make(tmp1.path()), "a"),
            local_copy_name(*os::LocalFileSystem::make(tmp2.path()), "a"));
  // Separate LocalFileSystem objects over one root agree on the name, so it follows the root and
  // not the instance.
  EXPECT_EQ(local_copy_name(*os::LocalFileSystem::make(tmp1.path()), "a"),
            local_copy_name(*os::LocalFileSystem::make(tmp1.path()), "a"));
}

TEST_F(DiskCacheTest, EmptyObjectsMapToEmptyMappings) {
  put("idx/empty", "");
  // mmap refuses a length of zero, so an empty object needs its own handling. Its empty copy still
  // counts as a copy: the load that follows fetches nothing.
  EXPECT_EQ(mmap_cached_file(handle_, "idx/empty")->size(), 0u);
  EXPECT_EQ(load_file_bytes(handle_, "idx/empty").size(), 0u);
  EXPECT_EQ(store_->gets, 1);
}

// Objects of a local file system are read and mapped where they lie: no copy is
// made (copies are never removed, so each index file would take its disk twice).
TEST_F(DiskCacheTest, FilesOfALocalStoreAreUsedWhereTheyLie) {
  base::TempDir root = base::TempDir::create("disk-cache-local-");
  auto local = os::LocalFileSystem::make(root.path());
  local->put(os::Path::parse("idx/b.hnsw"), os::Bytes(std::string("abcdef")));
  // This handle does have a cache directory, so finding dir_ empty afterwards shows that the local
  // store was the reason for making no copy.
  FileCacheHandle handle{dir_, local};
  EXPECT_EQ(mmap_cached_file(handle, "idx/b.hnsw")->view(), "abcdef");
  EXPECT_EQ(load_file_bytes(handle, "idx/b.hnsw").view(), "abcdef");
  EXPECT_TRUE(fs::is_empty(dir_));
  // Also without a disk-cache directory.
  EXPECT_EQ(mmap_cached_file(FileCacheHandle{std::nullopt, local}, "idx/b.hnsw")->view(), "abcdef");
  EXPECT_THROW(mmap_cached_file(handle, "idx/missing"), base::Error);
}

// Copies are bounded (ROZU_DISK_CACHE_MAX_MB): past the bound the least recently used
// go, with their records, down to three quarters of it; a copy a load served counts
// as used then.
TEST_F(DiskCacheTest, CopiesPastTheBoundGoLeastRecentlyUsedFirst) {
  test_support::ScopedEnv bound("ROZU_DISK_CACHE_MAX_MB", "1");
  const std::string quarter(300 << 10, 'x');  // three of them: 900 KiB of the 1 MiB bound
  // Use is dated by the copy's modification time. Setting it by hand keeps the order independent
  // of how fast the loop runs.
  auto age = [&](const std::string& path, int seconds_ago) {
    fs::last_write_time(dir_ / copy_name(path), fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  for (int i = 0; i < 3; ++i) {
    put("idx/" + std::to_string(i), quarter);
    load_file_bytes(handle_, "idx/" + std::to_string(i));
    age("idx/" + std::to_string(i), 100 - i);  // 0 oldest
  }
  load_file_bytes(handle_, "idx/0");  // served from its copy: used now
  put("idx/3", std::string(150 << 10, 'y'));
  // The bound is 1,024 KiB and three quarters of it 768 KiB. "idx/0" was just used, so "idx/1", 99
  // seconds old, is now the oldest; dropping its 300 KiB leaves 750 KiB, and "idx/2" may stay.
  load_file_bytes(handle_, "idx/3");  // 1,050 KiB stored: over the bound, one copy goes
  auto kept = [&](const std::string& path) { return fs::exists(dir_ / copy_name(path)); };
  EXPECT_TRUE(kept("idx/0"));
  EXPECT_FALSE(kept("idx/1"));
  EXPECT_FALSE(fs::exists(dir_ / (copy_name("idx/1") + ".meta")));
  EXPECT_TRUE(kept("idx/2"));
  EXPECT_TRUE(kept("idx/3"));
  // What went is fetched again, and the answer is the same.
  int gets = store_->gets;
  EXPECT_EQ(load_file_bytes(handle_, "idx/1").view(), quarter);
  EXPECT_EQ(store_->gets, gets + 1);
}

// The first mapping is held while the copy changes from 10 to 12 bytes. New bytes written into the
// same file could show through it, so the replacement must be a new file under the old name.
TEST_F(DiskCacheTest, AMappingKeepsItsBytesWhenTheCopyIsReplaced) {
  auto first = mmap_cached_file(handle_, "idx/a.inv.parquet");
  put("idx/a.inv.parquet", "XXXXXXXXXXXX");
  auto second = mmap_cached_file(handle_, "idx/a.inv.parquet");
  EXPECT_EQ(first->view(), "0123456789");
  EXPECT_EQ(second->view(), "XXXXXXXXXXXX");
}

TEST_F(DiskCacheTest, AMissingDirectoryStoresNothing) {
  FileCacheHandle gone{tmp_.path() / "absent", store_};
  EXPECT_EQ(load_file_bytes(gone, "idx/a.inv.parquet").to_string(), "0123456789");
  // A load can still answer from the store, but a mapping needs a file, so it fails here. Neither
  // call creates the directory.
  EXPECT_THROW(mmap_cached_file(gone, "idx/a.inv.parquet"), base::Error);
  EXPECT_FALSE(fs::exists(tmp_.path() / "absent"));
}

TEST_F(DiskCacheTest, AFailedFetchFailsAndKeepsTheStaleCopy) {
  load_file_bytes(handle_, "idx/a.inv.parquet");
  put("idx/a.inv.parquet", "longer than before");
  // Head requests still work, so the copy is known to be stale and is not served. This differs
  // from a failing head request, where an intact copy does serve.
  store_->fail_gets = true;
  EXPECT_THROW(load_file_bytes(handle_, "idx/a.inv.parquet"), base::Error);
  EXPECT_THROW(mmap_cached_file(handle_, "idx/a.inv.parquet"), base::Error);
  store_->fail_gets = false;
  EXPECT_TRUE(fs::exists(dir_ / copy_name("idx/a.inv.parquet")));
  EXPECT_EQ(load_file_bytes(handle_, "idx/a.inv.parquet").to_string(), "longer than before");
}

TEST(PrivateDirTest, MadePrivateAndLinksRefused) {
  auto tmp = base::TempDir::create("private-dir-");
  auto made = prepare_private_dir(tmp.path() / "a" / "cache");
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directory(tmp.path() / "open");
  // The mode starts as 0777, so the check below shows that an existing directory is narrowed to
  // 0700 and not merely accepted.
  fs::permissions(tmp.path() / "open", fs::perms::all);
  ASSERT_TRUE(prepare_private_dir(tmp.path() / "open"));
  ASSERT_EQ(::stat((tmp.path() / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link leads to a directory accepted a moment ago, so the refusal is due to the link itself.
  fs::create_directory_symlink(tmp.path() / "open", tmp.path() / "link");
  EXPECT_FALSE(prepare_private_dir(tmp.path() / "link"));
  write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(prepare_private_dir(tmp.path() / "file"));
}

TEST(PrivateDirTest, ADirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
  auto tmp = base::TempDir::create("foreign-dir-");
  fs::path foreign = tmp.path() / "cache";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // Root could change this directory's mode, so the refusal has to come from looking at its owner.
  EXPECT_FALSE(prepare_private_dir(foreign));
}

// An offer of an object just written serves loads of its store and path (in any
// spelling of the path), with or without a disk cache, until its handle goes; then
// the store is read again.
TEST_F(DiskCacheTest, AnOfferOfWrittenBytesServesLoadsUntilItsHandleGoes) {
  for (const auto& handle : {FileCacheHandle{std::nullopt, store_}, handle_}) {
    store_->gets = 0;
    {
      // The offered bytes differ from the stored "0123456789", so each answer shows which source
      // it came from.
      WrittenObject offer = offer_written(store_, "idx/a.inv.parquet", os::Bytes(std::string("offered")));
      EXPECT_EQ(load_file_bytes(handle, "idx/a.inv.parquet").view(), "offered");
      EXPECT_EQ(load_file_bytes(handle, "/idx//a.inv.parquet").view(), "offered");
      EXPECT_EQ(store_->gets, 0);
      // The offer outlives the move of its handle: it now ends with `moved`.
      WrittenObject moved = std::move(offer);
      EXPECT_EQ(load_file_bytes(handle, "idx/a.inv.parquet").view(), "offered");
    }
    EXPECT_EQ(load_file_bytes(handle, "idx/a.inv.parquet").view(), "0123456789");
    EXPECT_EQ(store_->gets, 1);
  }
}

// Another store, another path, or an offer replaced by a later one do not see it.
TEST_F(DiskCacheTest, OffersOfWrittenBytesAreKeyedByTheStoreObjectAndPath) {
  // Wraps the same inner_, so only the identity of the store object sets it apart from store_.
  auto other = std::make_shared<testing::CountingStore>(inner_);
  WrittenObject first = offer_written(store_, "seg/a.puffin", os::Bytes(std::string("one")));
  EXPECT_FALSE(written_bytes(*other, "seg/a.puffin"));
  EXPECT_FALSE(written_bytes(*store_, "seg/b.puffin"));
  {
    WrittenObject second = offer_written(store_, "seg/a.puffin", os::Bytes(std::string("two")));
    EXPECT_EQ(written_bytes(*store_, "seg/a.puffin")->view(), "two");
    first = WrittenObject();  // the replaced offer's handle withdraws nothing else
    EXPECT_EQ(written_bytes(*store_, "seg/a.puffin")->view(), "two");
  }
  EXPECT_FALSE(written_bytes(*store_, "seg/a.puffin"));
  // An offer for a null store is accepted and registers nothing, so callers need no check of their
  // own.
  WrittenObject none = offer_written(nullptr, "seg/a.puffin", os::Bytes(std::string("x")));
  EXPECT_FALSE(written_bytes(*store_, "seg/a.puffin"));
}

}  // namespace
}  // namespace vedirivire::core::cache
