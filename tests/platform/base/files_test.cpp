#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/mmap.h"
#include "platform/base/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

TEST(TempDir, RemovedWithContentOnRelease) {
  fs::path p;
  {
    auto dir = base::TempDir::create("zv-test-");
    p = dir.path();
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(p.filename().string().rfind("zv-test-", 0), 0u);
    fs::create_directories(p / "a" / "b");
    write_file(p / "a" / "b" / "f.txt", "x");
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST(TempDir, MoveTransfersOwnershipAndKeepRetains) {
  auto a = base::TempDir::create();
  auto b = base::TempDir::create();
  EXPECT_NE(a.path(), b.path());
  const fs::path pa = a.path(), pb = b.path();
  b = std::move(a);  // b's old directory goes, a's now belongs to b
  EXPECT_FALSE(fs::exists(pb));
  EXPECT_TRUE(fs::exists(pa));
  fs::path kept = std::move(b).keep();
  EXPECT_EQ(kept, pa);
  { base::TempDir gone = std::move(b); }
  EXPECT_TRUE(fs::exists(pa));
  fs::remove_all(pa);
}

TEST(TempDir, CreateInMissingParentFailsWithIoError) {
  try {
    base::TempDir::create_in("/nonexistent-zv-parent/x");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to create a temporary directory in"), std::string::npos);
    ASSERT_NE(e.find<base::IoError>(), nullptr);
    EXPECT_EQ(e.find<base::IoError>()->kind(), base::IoError::Kind::NotFound);
  }
  EXPECT_THROW(base::TempDir::create("a/b"), base::Error);
}

TEST(Mmap, MapsContentAndOutlivesOtherHolders) {
  auto dir = base::TempDir::create();
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  write_file(dir.path() / "data.bin", content);
  std::shared_ptr<const base::Mmap> copy;
  {
    auto m = base::Mmap::open(dir.path() / "data.bin");
    ASSERT_EQ(m->size(), content.size());
    copy = m;
  }
  EXPECT_EQ(copy->view(), content);
  EXPECT_EQ(copy->bytes()[99999], static_cast<uint8_t>(content[99999]));
}

TEST(Mmap, EmptyFileAndFailures) {
  auto dir = base::TempDir::create();
  write_file(dir.path() / "empty", "");
  auto m = base::Mmap::open(dir.path() / "empty");
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(m->view().empty());

  const fs::path missing = dir.path() / "missing";
  try {
    base::Mmap::open(missing);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to map file '" + missing.string() + "'");
    ASSERT_NE(e.find<base::IoError>(), nullptr);
    EXPECT_EQ(e.find<base::IoError>()->kind(), base::IoError::Kind::NotFound);
  }
  EXPECT_THROW(base::Mmap::open(dir.path()), base::Error);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Location, TextsSayWhereTheyLive) {
  struct Case {
    const char* text;
    const char* scheme;
    bool local, absolute;
    const char* authority;
    const char* path;
  };
  const Case cases[] = {
      {"/data/t", "", true, true, "", "/data/t"},
      {"rel/dir", "", true, false, "", "rel/dir"},
      {"", "", true, false, "", ""},
      {"file:///data/t", "file", true, true, "", "/data/t"},
      {"s3://bucket/a/b", "s3", false, true, "bucket", "/a/b"},
      {"S3://bucket", "S3", false, true, "bucket", ""},
      {"az://container/", "az", false, true, "container", "/"},
      {"memory://name/x", "memory", false, true, "name", "/x"},
      {"FILE:///upper", "FILE", false, true, "", "/upper"},  // only "file://" as written is local
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Location l(c.text);
    EXPECT_EQ(l.scheme(), c.scheme);
    EXPECT_EQ(l.is_local(), c.local);
    EXPECT_EQ(l.is_remote(), !c.local);
    EXPECT_EQ(l.is_absolute(), c.absolute);
    EXPECT_EQ(l.authority(), c.authority);
    EXPECT_EQ(l.path(), c.path);
  }
  EXPECT_TRUE(base::Location("FILE:///x").scheme_is("file"));

  // The authority ends at "/", "?" or "#"; the host is the authority without user,
  // port and IPv6 brackets; a scheme is a letter, then letters, digits, "+-.".
  struct UriCase {
    const char* text;
    bool valid_scheme;
    const char* authority;
    const char* host;  // nullptr: no usable host
    const char* path;
  };
  const UriCase uris[] = {
      {"http://user:pw@Host.example:8080/a?b#c", true, "user:pw@Host.example:8080", "Host.example", "/a?b#c"},
      {"http://[::1]:9000/x", true, "[::1]:9000", "::1", "/x"},
      {"http://[fe80::1/x", true, "[fe80::1", nullptr, "/x"},
      {"http://[::1]x/", true, "[::1]x", nullptr, "/"},
      {"http://h?q=1/x", true, "h", "h", ""},
      {"s3://bucket#frag", true, "bucket", "bucket", ""},
      {"svn+ssh://h/p", true, "h", "h", "/p"},
      {"1s3://b/k", false, "b", "b", "/k"},
      {"://x", false, "x", "x", ""},
      {"s 3://b/k", false, "b", "b", "/k"},
      {"/local/path", false, "", "", "/local/path"},
  };
  for (const auto& c : uris) {
    SCOPED_TRACE(c.text);
    base::Location l(c.text);
    EXPECT_EQ(l.has_valid_scheme(), c.valid_scheme);
    EXPECT_EQ(l.authority(), c.authority);
    EXPECT_EQ(l.host().has_value(), c.host != nullptr);
    if (c.host) {
      EXPECT_EQ(*l.host(), c.host);
    }
    EXPECT_EQ(l.path(), c.path);
  }
  // Read as a web address, the path stops at the query and the fragment.
  base::Location web("https://h/a/b?x=1&y#top");
  EXPECT_EQ(web.url_path(), "/a/b");
  EXPECT_EQ(web.query().value_or("<none>"), "x=1&y");
  EXPECT_EQ(web.fragment().value_or("<none>"), "top");
  EXPECT_FALSE(base::Location("s3://b/k").query().has_value());
  EXPECT_EQ(base::Location("/dir/what?#").url_path(), "/dir/what?#");  // a local path keeps every character
  EXPECT_EQ(base::Location("http://u:p@w@h:9/x").host_port(), "h:9");
  EXPECT_EQ(base::Location("http://[::1]:9/x").host_port(), "[::1]:9");
  EXPECT_EQ(base::Location("/no/authority").host_port(), "");
  EXPECT_EQ(base::local_path_of("file:///a/b"), "/a/b");
  EXPECT_EQ(base::local_path_of("s3://b/k"), "s3://b/k");
  EXPECT_EQ(base::join_path("a", "b"), "a/b");
  EXPECT_EQ(base::join_path("", "b"), "b");
  EXPECT_EQ(base::join_path("a", ""), "a");
}

TEST(ConfinedFile, FileUrisBecomePaths) {
  EXPECT_EQ(base::local_path_from_uri("file:///tmp/a%20b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(base::local_path_from_uri("FILE://localhost/x"), "/x");
  EXPECT_EQ(base::local_path_from_uri("file:/etc/hostname"), "/etc/hostname");
  EXPECT_EQ(base::local_path_from_uri("notes/file:x"), "notes/file:x");
  EXPECT_THROW(base::local_path_from_uri("file://evil.example/x"), base::Error);
  EXPECT_THROW(base::local_path_from_uri("file:///x%2"), base::Error);
  EXPECT_THROW(base::local_path_from_uri("file:///x%00y"), base::Error);
}

TEST(ConfinedFile, ResolutionFollowsLinksAndDotDotLikeTheKernel) {
  auto dir = base::TempDir::create();
  const std::string root = base::resolve_path(dir.path().string());
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink("/etc", dir.path() / "a" / "out");
  // ".." after a link climbs from the link's target, as the kernel does.
  EXPECT_EQ(base::resolve_path((dir.path() / "a" / "out" / ".." / "hostname").string()), "/hostname");
  EXPECT_EQ(base::resolve_path((dir.path() / "a" / "b" / ".." / "new" / "x.txt").string()), root + "/a/new/x.txt");
  EXPECT_EQ(base::resolve_path((dir.path() / "a" / "missing" / ".." / "c").string()), root + "/a/c");
  write_file(dir.path() / "f", "x");
  EXPECT_THROW(base::resolve_path((dir.path() / "f" / "g").string()), base::Error);
  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_THROW(base::resolve_path((dir.path() / "loop").string()), base::Error);

  EXPECT_TRUE(base::path_within(root + "/a", root));
  EXPECT_TRUE(base::path_within(root, root + "/"));
  EXPECT_FALSE(base::path_within(root + "x/a", root));
  EXPECT_TRUE(base::path_within("/etc", "/"));
}

TEST(ConfinedFile, ReadsOnlyARegularFileAndNeverALinkPlantedAfterResolution) {
  auto dir = base::TempDir::create();
  const std::string root = base::resolve_path(dir.path().string());
  write_file(dir.path() / "f.txt", "hello");
  auto handle = base::open_resolved_for_read(root + "/f.txt");
  EXPECT_EQ(read_all(handle.proc_path()), "hello");
  // The resolved name now leads through a link: refused, not followed.
  fs::create_directory(dir.path() / "d");
  write_file(dir.path() / "d" / "g.txt", "inside");
  const std::string resolved = root + "/d/g.txt";
  fs::rename(dir.path() / "d", dir.path() / "d2");
  fs::create_directory_symlink(dir.path() / "d2", dir.path() / "d");
  EXPECT_THROW(base::open_resolved_for_read(resolved), base::Error);
  fs::create_symlink(dir.path() / "f.txt", dir.path() / "link.txt");
  EXPECT_THROW(base::open_resolved_for_read(root + "/link.txt"), base::Error);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  try {
    base::open_resolved_for_read(root + "/pipe");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "Not a regular file: " + root + "/pipe");
  }
  EXPECT_THROW(base::open_resolved_for_read(root + "/d2"), base::Error);
  // A failure says why (the message callers show is the outermost text).
  try {
    base::open_resolved_for_read(root + "/missing.txt");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "Failed to open '" + root + "/missing.txt': No such file or directory (os error 2)");
  }
}

// A folder opened once: its files opened in it are read, a name made a link, a
// folder or a pipe after the folder was opened is refused, and the folder moved away
// or replaced by a link keeps reading the folder that was opened.
TEST(ConfinedFile, FilesInAnOpenedFolderNeverFollowALink) {
  auto dir = base::TempDir::create();
  const std::string root = base::resolve_path(dir.path().string());
  fs::create_directory(dir.path() / "docs");
  write_file(dir.path() / "docs" / "a.txt", "alpha");
  write_file(dir.path() / "secret.txt", "secret");
  base::FileHandle docs = base::open_resolved_directory(root + "/docs");
  EXPECT_EQ(read_all(base::open_file_in(docs, "a.txt", root + "/docs/a.txt").proc_path()), "alpha");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "docs" / "b.txt");
  fs::create_directory(dir.path() / "docs" / "sub");
  ASSERT_EQ(::mkfifo((root + "/docs/pipe").c_str(), 0600), 0);
  for (const char* name : {"b.txt", "sub", "pipe", "missing.txt", "../secret.txt", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(base::open_file_in(docs, name, root + "/docs/" + name), base::Error);
  }
  fs::rename(dir.path() / "docs", dir.path() / "moved");
  fs::create_directory_symlink(dir.path(), dir.path() / "docs");
  EXPECT_EQ(read_all(base::open_file_in(docs, "a.txt", root + "/docs/a.txt").proc_path()), "alpha");
  EXPECT_THROW(base::open_file_in(docs, "secret.txt", root + "/docs/secret.txt"), base::Error);
  // The folder's own path through a link is refused.
  EXPECT_THROW(base::open_resolved_directory(root + "/docs"), base::Error);
}

TEST(ConfinedFile, ReplacesOnlyARegularFileAndKeepsHardLinkedContent) {
  auto dir = base::TempDir::create();
  const std::string root = base::resolve_path(dir.path().string());
  base::replace_resolved_file(root + "/new/sub/out.bin", "one", true);
  EXPECT_EQ(read_all(root + "/new/sub/out.bin"), "one");
  EXPECT_THROW(base::replace_resolved_file(root + "/other/out.bin", "x", false), base::Error);

  // Replacing an existing file leaves another name of the same file untouched.
  write_file(dir.path() / "precious", "keep");
  ASSERT_EQ(::link((root + "/precious").c_str(), (root + "/alias").c_str()), 0);
  ASSERT_EQ(::chmod((root + "/alias").c_str(), 0600), 0);
  base::replace_resolved_file(root + "/alias", "two", false);
  EXPECT_EQ(read_all(root + "/alias"), "two");
  EXPECT_EQ(read_all(root + "/precious"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/alias").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the target is refused and its target left as it was.
  fs::create_symlink(dir.path() / "precious", dir.path() / "link");
  EXPECT_THROW(base::replace_resolved_file(root + "/link", "evil", false), base::Error);
  EXPECT_EQ(read_all(root + "/precious"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_THROW(base::replace_resolved_file(root + "/new", "x", false), base::Error);
  // A parent that became a link since resolution is not followed.
  fs::create_directory_symlink(dir.path() / "new", dir.path() / "moved");
  EXPECT_THROW(base::replace_resolved_file(root + "/moved/out.bin", "x", false), base::Error);
  EXPECT_EQ(read_all(root + "/new/sub/out.bin"), "one");
  // Nothing is left beside the targets.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(entries, 0u);
}

}  // namespace
