// What the local file system store adds to the shared behaviours: the root cannot
// be left, temporary files stay hidden, and a killed writer never leaves a
// partial object.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/random.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace local_tests {
namespace {

using namespace object_store;
namespace fs = std::filesystem;

std::string expect_error(ErrorKind kind, const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    EXPECT_EQ(error_kind(e), kind) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error, expected " << kind_name(kind);
  return {};
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "root");
    fs::create_directories(dir_.path() / "outside");
    write_file(dir_.path() / "outside" / "secret", "secret");
    store_ = LocalFileSystem::make(dir_.path() / "root");
  }
  fs::path root() const { return dir_.path() / "root"; }

  base::TempDir dir_ = base::TempDir::create("zv-local-");
  std::shared_ptr<LocalFileSystem> store_;
};

TEST_F(LocalStore, ObjectsAreFilesNamedByTheirEncodedPath) {
  store_->put(Path::parse("db/t/../v1.json"), std::string("{}"));
  EXPECT_EQ(read_file(root() / "db" / "t" / "%2E%2E" / "v1.json"), "{}");
  EXPECT_EQ(store_->path_to_filesystem(Path::parse("a/b c")), root() / "a" / "b c");

  // Files another writer put in place directly are objects too.
  fs::create_directories(root() / "seg");
  write_file(root() / "seg" / "0001.parquet", "PAR1data");
  EXPECT_EQ(store_->head(Path::parse("seg/0001.parquet")).size, 8u);
  EXPECT_EQ(store_->get_range(Path::parse("seg/0001.parquet"), 4, 8).view(), "data");
}

// A deferred write is in place at once and leaves its directory recorded, one
// record per directory however many entries; the next write that is not deferred,
// through any store of the process and of any kind (put, copy, rename, multipart),
// syncs them all. Files placed by other code are recorded alike.
TEST_F(LocalStore, DeferredEntriesAreSyncedByTheNextWriteThatIsNotDeferred) {
  PutOptions deferred;
  deferred.defer_entry_sync = true;
  auto other = LocalFileSystem::make(dir_.path() / "other");
  const std::vector<std::pair<const char*, std::function<void()>>> durable_writes = {
      {"put", [&] { other->put(Path::parse("v.json"), std::string("v")); }},
      {"create",
       [&] {
         PutOptions create;
         create.mode = PutMode::create();
         other->put_opts(Path::parse(fmt::format("v{}.json", base::thread_rng().next_u64())), Bytes(std::string("v")),
                         create);
       }},
      {"copy", [&] { store_->copy(Path::parse("m/a.avro"), Path::parse("m/copy.avro")); }},
      {"rename", [&] { store_->rename(Path::parse("m/copy.avro"), Path::parse("m/moved.avro")); }},
      {"multipart",
       [&] {
         auto upload = other->put_multipart(Path::parse("big.bin"));
         upload->put_part(Bytes(std::string("part")));
         upload->complete();
       }},
  };
  // Directories that exist already: a new one records its parent too (below).
  fs::create_directories(root() / "m");
  fs::create_directories(root() / "d");
  fs::create_directories(dir_.path() / "other");
  for (const auto& [name, write] : durable_writes) {
    SCOPED_TRACE(name);
    sync_deferred_entries();
    ASSERT_EQ(deferred_entry_directories(), 0u);
    store_->put_opts(Path::parse("m/a.avro"), Bytes(std::string("a")), deferred);
    store_->put_opts(Path::parse("m/b.avro"), Bytes(std::string("b")), deferred);
    store_->put_opts(Path::parse("d/seg.parquet"), Bytes(std::string("s")), deferred);
    EXPECT_EQ(store_->get(Path::parse("m/b.avro")).bytes().view(), "b");
    EXPECT_EQ(deferred_entry_directories(), 2u);
    const std::uint64_t synced = deferred_directory_syncs();
    write();
    EXPECT_EQ(deferred_entry_directories(), 0u);
    // Both directories synced (side by side), each once.
    EXPECT_EQ(deferred_directory_syncs() - synced, 2u);
  }
  write_file(root() / "placed.parquet", "p");
  defer_entry_sync(root());
  EXPECT_EQ(deferred_entry_directories(), 1u);
  sync_deferred_entries();
  EXPECT_EQ(deferred_entry_directories(), 0u);
  expect_error(ErrorKind::NotFound, [&] { defer_entry_sync(root() / "missing"); });
}

// A deferred write that names earlier ones (a version file) syncs their entries
// before it is placed and leaves only its own directory recorded.
TEST_F(LocalStore, ADeferredWriteCanSyncTheEntriesDeferredBeforeIt) {
  PutOptions deferred;
  deferred.defer_entry_sync = true;
  PutOptions naming = deferred;
  naming.mode = PutMode::create();
  naming.sync_earlier_entries = true;
  fs::create_directories(root() / "m");
  fs::create_directories(root() / "d");
  fs::create_directories(root() / "v");
  sync_deferred_entries();
  store_->put_opts(Path::parse("m/a.avro"), Bytes(std::string("a")), deferred);
  store_->put_opts(Path::parse("d/seg.parquet"), Bytes(std::string("s")), deferred);
  ASSERT_EQ(deferred_entry_directories(), 2u);
  const std::uint64_t synced = deferred_directory_syncs();
  store_->put_opts(Path::parse("v/v1.json"), Bytes(std::string("1")), naming);
  EXPECT_EQ(deferred_directory_syncs(), synced + 2);
  EXPECT_EQ(deferred_entry_directories(), 1u);
  EXPECT_EQ(store_->get(Path::parse("v/v1.json")).bytes().view(), "1");
  expect_error(ErrorKind::AlreadyExists,
               [&] { store_->put_opts(Path::parse("v/v1.json"), Bytes(std::string("2")), naming); });
  store_->put(Path::parse("v/hint"), std::string("1"));
  EXPECT_EQ(deferred_entry_directories(), 0u);
}

// A directory made for a write holds the file's entry, and its own entry lies in
// its parent: each new directory records its parent, so the file is reachable
// after a crash once the next write that is not deferred returns. Directories made
// by make_directories are recorded alike; one in the way of a file is an error.
TEST_F(LocalStore, NewDirectoriesRecordTheirEntriesInTheirParents) {
  PutOptions deferred;
  deferred.defer_entry_sync = true;
  sync_deferred_entries();
  store_->put_opts(Path::parse("t/a=1/b=2/seg.parquet"), Bytes(std::string("s")), deferred);
  EXPECT_EQ(deferred_entry_directories(), 4u);  // root, t, a=1 and b=2
  store_->put_opts(Path::parse("t/a=1/b=3/seg.parquet"), Bytes(std::string("s")), deferred);
  EXPECT_EQ(deferred_entry_directories(), 5u);
  store_->put(Path::parse("t/v1.json"), std::string("v"));
  EXPECT_EQ(deferred_entry_directories(), 0u);

  // A write that is not deferred syncs the new directories' parents before it returns.
  store_->put(Path::parse("u/v/w.json"), std::string("w"));
  EXPECT_EQ(deferred_entry_directories(), 0u);

  EXPECT_FALSE(make_directories(root() / "x" / "y" / ""));
  EXPECT_TRUE(fs::is_directory(root() / "x" / "y"));
  EXPECT_EQ(deferred_entry_directories(), 2u);  // root and x
  EXPECT_FALSE(make_directories(root() / "x" / "y"));
  EXPECT_EQ(deferred_entry_directories(), 2u);
  sync_deferred_entries();
  write_file(root() / "file", "f");
  EXPECT_EQ(make_directories(root() / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(make_directories(root() / "file"), std::errc::not_a_directory);
  EXPECT_EQ(deferred_entry_directories(), 0u);
}

// Deferred entries in many directories are synced before more than a few
// directories are held open, and every file is in place.
TEST_F(LocalStore, DeferredDirectoriesHeldOpenAreBounded) {
  PutOptions deferred;
  deferred.defer_entry_sync = true;
  constexpr int kDirs = 100;
  for (int i = 0; i < kDirs; ++i) fs::create_directories(root() / fmt::format("p{}", i));
  sync_deferred_entries();
  std::size_t most = 0;
  for (int i = 0; i < kDirs; ++i) {
    store_->put_opts(Path::parse(fmt::format("p{}/seg.parquet", i)), Bytes(std::string("s")), deferred);
    most = std::max(most, deferred_entry_directories());
  }
  EXPECT_GT(most, 1u);
  EXPECT_LE(most, 16u);
  for (int i = 0; i < kDirs; ++i) {
    EXPECT_EQ(store_->get(Path::parse(fmt::format("p{}/seg.parquet", i))).bytes().view(), "s");
  }
  sync_deferred_entries();
  EXPECT_EQ(deferred_entry_directories(), 0u);
}

TEST_F(LocalStore, SymbolicLinksOutOfTheRootAreRefused) {
  fs::create_directory_symlink(dir_.path() / "outside", root() / "link");
  fs::create_symlink(dir_.path() / "outside" / "secret", root() / "file-link");
  std::string text = expect_error(ErrorKind::PermissionDenied, [&] { store_->get(Path::parse("link/secret")); });
  EXPECT_NE(text.find("symbolic link"), std::string::npos) << text;
  expect_error(ErrorKind::PermissionDenied, [&] { store_->head(Path::parse("file-link")); });
  expect_error(ErrorKind::PermissionDenied, [&] { store_->put(Path::parse("link/new"), std::string("x")); });
  expect_error(ErrorKind::PermissionDenied, [&] { store_->put(Path::parse("file-link"), std::string("x")); });
  expect_error(ErrorKind::PermissionDenied, [&] { store_->delete_object(Path::parse("file-link")); });
  expect_error(ErrorKind::PermissionDenied, [&] { store_->list(Path::parse("link")).collect(); });
  expect_error(ErrorKind::PermissionDenied, [&] { store_->rename(Path::parse("file-link"), Path::parse("stolen")); });

  // Outside untouched, and the links are neither followed nor listed.
  EXPECT_EQ(read_file(dir_.path() / "outside" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "new"));
  EXPECT_TRUE(fs::is_symlink(root() / "file-link"));
  store_->put(Path::parse("real"), std::string("r"));
  auto listed = store_->list(Path()).collect();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].location.as_str(), "real");
}

TEST_F(LocalStore, TemporaryFilesAreNeverListedNorAddressable) {
  write_file(root() / "#0123456789abcdef.tmp", "half");
  {
    auto dropped = store_->put_multipart(Path::parse("up/x"));
    dropped->put_part(std::string("partial"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "up"), fs::directory_iterator()), 1);
  }
  // The dropped upload removed its file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "up"), fs::directory_iterator()), 0);
  EXPECT_TRUE(store_->list(Path()).collect().empty());
  expect_error(ErrorKind::InvalidPath, [&] { store_->get(Path::from_encoded("#0123456789abcdef.tmp")); });
  expect_error(ErrorKind::InvalidPath, [&] { store_->put(Path::from_encoded("a#b"), std::string("x")); });
  // The encoded form of '#' is an ordinary name.
  store_->put(Path::parse("a#b"), std::string("x"));
  EXPECT_EQ(store_->list(Path()).collect().at(0).location.as_str(), "a%23b");
}

TEST_F(LocalStore, DirectoriesAreNotObjects) {
  store_->put(Path::parse("d/x"), std::string("x"));
  expect_error(ErrorKind::NotFound, [&] { store_->get(Path::parse("d")); });
  expect_error(ErrorKind::NotFound, [&] { store_->get(Path::parse("d/x/y")); });
  expect_error(ErrorKind::NotFound, [&] { store_->delete_object(Path::parse("d")); });
  EXPECT_TRUE(store_->list(Path::parse("d/x")).collect().empty());
}

TEST_F(LocalStore, ExhaustedFileHandlesSayTooManyOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open files of their own while checking, which fails
  // once the child has no descriptors left.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  store_->put(Path::parse("f"), std::string("x"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Allow no descriptor beyond those already open.
    int probe = ::dup(0);
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(probe);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    try {
      store_->get(Path::parse("f"));
      ::_exit(1);
    } catch (const base::Error& e) {
      std::string text = e.what();
      bool ok = text.find("Too many open files") != std::string::npos &&
                text.find("os error 24") != std::string::npos && error_kind(e) == ErrorKind::Generic;
      ::_exit(ok ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A version's content: its size and letter in a header, then the letter repeated,
// so any mix or cut of two versions shows.
std::string version_content(int n) {
  std::size_t size = 20000 + static_cast<std::size_t>(n % 7) * 37000;
  char letter = static_cast<char>('a' + n % 26);
  std::string header = std::to_string(size) + ":" + letter + ":";
  return header + std::string(size - header.size(), letter);
}

bool is_whole_version(const std::string& content) {
  std::size_t colon = content.find(':');
  if (colon == std::string::npos || colon + 3 > content.size()) return false;
  std::size_t size = std::stoul(content.substr(0, colon));
  char letter = content[colon + 1];
  if (content.size() != size || content[colon + 2] != ':') return false;
  return content.find_first_not_of(letter, colon + 3) == std::string::npos;
}

TEST_F(LocalStore, KilledWriterLeavesTheOldObjectOrTheNewOne) {
  const Path p = Path::parse("tables/t/_manifest/state.json");
  store_->put(p, version_content(0));
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Write versions until killed, in whole puts and in multipart uploads.
      for (int n = 1;; ++n) {
        std::string content = version_content(n);
        if (n % 2 == 0) {
          store_->put(p, content);
        } else {
          auto upload = store_->put_multipart(p);
          for (std::size_t at = 0; at < content.size(); at += 7000) upload->put_part(content.substr(at, 7000));
          upload->complete();
        }
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + base::thread_rng().below(30000)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string content = store_->get(p).bytes().to_string();
    EXPECT_TRUE(is_whole_version(content))
        << "round " << round << ": " << content.substr(0, 40) << " size " << content.size();
    auto listed = store_->list(Path()).collect();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, content.size());
  }
}

}  // namespace
}  // namespace local_tests
