#pragma once

// The fixture of the history-expiry tests: a SQL session over a warehouse in a
// temporary directory, and what a table keeps on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/manifest/manager/manager.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/handle/mod.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/scalar.h"
#include "platform/json/json.h"
#include "support/scoped_env.h"

namespace history_test {

using namespace vedirivire::core;
namespace fs = std::filesystem;

class HistoryExpiry : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-history-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  sql::SqlSession s_ = [this] {
    sql::SqlSession s;
    s.set_warehouse((dir_.path() / "wh").string());
    return s;
  }();

  table::Table table() { return sql::catalog_ddl::resolve_table(s_, "t"); }
  fs::path root() {
    std::string location = table().location();
    if (location.starts_with("file://")) location = location.substr(7);
    return location;
  }
  std::uint64_t newest_version() {
    auto t = table();
    return manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
  }
  // An aggregate of t as a 64-bit integer.
  std::int64_t scalar(const std::string& aggregate) {
    auto r = s_.sql("SELECT CAST(" + aggregate + " AS BIGINT) FROM t");
    return engine::ScalarValue::from_array(*r.batches.at(0)->column(0), 0).int_value();
  }
  std::set<std::string> files(const std::string& dir, const std::string& suffix) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root() / dir)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(suffix)) out.insert(name);
    }
    return out;
  }
  json::Value newest_metadata() {
    std::string hint;
    std::ifstream(root() / "metadata" / "version-hint.text") >> hint;
    std::ifstream in(root() / "metadata" / ("v" + hint + ".metadata.json"));
    return json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  static std::set<std::int64_t> snapshot_ids(const json::Value& md, const char* list) {
    std::set<std::int64_t> out;
    for (const auto& s : md.find(list)->as_array()) {
      std::int64_t id = 0;
      EXPECT_TRUE(s.find("snapshot-id")->get_int64(&id));
      out.insert(id);
    }
    return out;
  }

  // Writes rows 1..n one INSERT each; returns the newest version after each count.
  std::map<std::uint64_t, std::int64_t> write_one_row_each(std::int64_t from, std::int64_t to) {
    std::map<std::uint64_t, std::int64_t> rows_at;
    for (std::int64_t i = from; i <= to; ++i) {
      s_.sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
      rows_at[newest_version()] = i;
    }
    return rows_at;
  }

  // The metadata files on disk are the newest and exactly those its log names.
  void expect_metadata_files_bounded(std::size_t previous_max) {
    json::Value md = newest_metadata();
    std::set<std::string> logged;
    for (const auto& e : md.find("metadata-log")->as_array()) {
      std::string file = e.find("metadata-file")->as_string();
      logged.insert(file.substr(file.rfind('/') + 1));
    }
    std::set<std::string> on_disk = files("metadata", ".metadata.json");
    std::string hint;
    std::ifstream(root() / "metadata" / "version-hint.text") >> hint;
    on_disk.erase("v" + hint + ".metadata.json");
    EXPECT_EQ(on_disk, logged);
    EXPECT_EQ(logged.size(), previous_max);
    // The snapshot log names exactly the kept snapshots.
    EXPECT_EQ(snapshot_ids(md, "snapshot-log"), snapshot_ids(md, "snapshots"));
  }
};

}  // namespace history_test
