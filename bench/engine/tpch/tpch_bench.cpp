// The 22 TPC-H queries (and a two-key top-k) over generated TPC-H
// tables, run in the engine and in DuckDB (through node and @duckdb/node-api) on the
// same rows, in one run; the answers of the two are compared.
//
// The tables are generated once (tpch_gen.h) and written as Parquet files by our
// writer into a temporary directory. The engine queries the generated batches as
// memory tables; DuckDB loads the Parquet files into in-memory tables
// (CREATE TABLE .. AS SELECT * FROM read_parquet(..)). Each query runs `repeats`
// times in each system; the best time counts.
//
//   zv_engine_tpch_bench [--sf 1] [--threads N] [--repeats 3] [--double]
//                        [--query Q1,Q3,...] [--explain] [--no-duckdb] [--keep DIR]
//                        [--timeout 300] [--memory 8] [--sql TEXT]
//
// Exits with 1 when a query fails or the two systems' answers differ. The engine
// runs in a worker process holding its own tables: a query that runs longer than
// the timeout, or whose memory grows by more than --memory GB (also the engine's
// memory pool limit), is stopped with its worker and counts as failed. --sql runs
// one text in the engine over the tables and prints its answer and each run's time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/arrow/display.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/session/session.h"
#include "platform/parquet/writer.h"
#include "platform/runtime/runtime.h"
#include "tpch_gen.h"

namespace {

struct Query {
  const char* name;
  const char* sql;
};

// The TPC-H texts with the validation substitution parameters.
const Query kQueries[] = {
    {"Q1",
     "select l_returnflag, l_linestatus, sum(l_quantity) as sum_qty, sum(l_extendedprice) as sum_base_price, "
     "sum(l_extendedprice * (1 - l_discount)) as sum_disc_price, "
     "sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) as sum_charge, avg(l_quantity) as avg_qty, "
     "avg(l_extendedprice) as avg_price, avg(l_discount) as avg_disc, count(*) as count_order "
     "from lineitem where l_shipdate <= date '1998-12-01' - interval '90' day "
     "group by l_returnflag, l_linestatus order by l_returnflag, l_linestatus"},
    {"Q2",
     "select s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment "
     "from part, supplier, partsupp, nation, region where p_partkey = ps_partkey and s_suppkey = ps_suppkey "
     "and p_size = 15 and p_type like '%BRASS' and s_nationkey = n_nationkey and n_regionkey = r_regionkey "
     "and r_name = 'EUROPE' and ps_supplycost = (select min(ps_supplycost) from partsupp, supplier, nation, region "
     "where p_partkey = ps_partkey and s_suppkey = ps_suppkey and s_nationkey = n_nationkey "
     "and n_regionkey = r_regionkey and r_name = 'EUROPE') "
     "order by s_acctbal desc, n_name, s_name, p_partkey limit 100"},
    {"Q3",
     "select l_orderkey, sum(l_extendedprice * (1 - l_discount)) as revenue, o_orderdate, o_shippriority "
     "from customer, orders, lineitem where c_mktsegment = 'BUILDING' and c_custkey = o_custkey "
     "and l_orderkey = o_orderkey and o_orderdate < date '1995-03-15' and l_shipdate > date '1995-03-15' "
     "group by l_orderkey, o_orderdate, o_shippriority order by revenue desc, o_orderdate limit 10"},
    {"Q4",
     "select o_orderpriority, count(*) as order_count from orders where o_orderdate >= date '1993-07-01' "
     "and o_orderdate < date '1993-07-01' + interval '3' month and exists (select * from lineitem "
     "where l_orderkey = o_orderkey and l_commitdate < l_receiptdate) "
     "group by o_orderpriority order by o_orderpriority"},
    {"Q5",
     "select n_name, sum(l_extendedprice * (1 - l_discount)) as revenue "
     "from customer, orders, lineitem, supplier, nation, region where c_custkey = o_custkey "
     "and l_orderkey = o_orderkey and l_suppkey = s_suppkey and c_nationkey = s_nationkey "
     "and s_nationkey = n_nationkey and n_regionkey = r_regionkey and r_name = 'ASIA' "
     "and o_orderdate >= date '1994-01-01' and o_orderdate < date '1994-01-01' + interval '1' year "
     "group by n_name order by revenue desc"},
    {"Q6",
     "select sum(l_extendedprice * l_discount) as revenue from lineitem "
     "where l_shipdate >= date '1994-01-01' and l_shipdate < date '1994-01-01' + interval '1' year "
     "and l_discount between 0.06 - 0.01 and 0.06 + 0.01 and l_quantity < 24"},
    {"Q7",
     "select supp_nation, cust_nation, l_year, sum(volume) as revenue from (select n1.n_name as supp_nation, "
     "n2.n_name as cust_nation, extract(year from l_shipdate) as l_year, l_extendedprice * (1 - l_discount) as volume "
     "from supplier, lineitem, orders, customer, nation n1, nation n2 where s_suppkey = l_suppkey "
     "and o_orderkey = l_orderkey and c_custkey = o_custkey and s_nationkey = n1.n_nationkey "
     "and c_nationkey = n2.n_nationkey and ((n1.n_name = 'FRANCE' and n2.n_name = 'GERMANY') "
     "or (n1.n_name = 'GERMANY' and n2.n_name = 'FRANCE')) "
     "and l_shipdate between date '1995-01-01' and date '1996-12-31') as shipping "
     "group by supp_nation, cust_nation, l_year order by supp_nation, cust_nation, l_year"},
    {"Q8",
     "select o_year, sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume) as mkt_share "
     "from (select extract(year from o_orderdate) as o_year, l_extendedprice * (1 - l_discount) as volume, "
     "n2.n_name as nation from part, supplier, lineitem, orders, customer, nation n1, nation n2, region "
     "where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey "
     "and o_custkey = c_custkey and c_nationkey = n1.n_nationkey and n1.n_regionkey = r_regionkey "
     "and r_name = 'AMERICA' and s_nationkey = n2.n_nationkey "
     "and o_orderdate between date '1995-01-01' and date '1996-12-31' "
     "and p_type = 'ECONOMY ANODIZED STEEL') as all_nations group by o_year order by o_year"},
    {"Q9",
     "select nation, o_year, sum(amount) as sum_profit from (select n_name as nation, "
     "extract(year from o_orderdate) as o_year, "
     "l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity as amount "
     "from part, supplier, lineitem, partsupp, orders, nation where s_suppkey = l_suppkey "
     "and ps_suppkey = l_suppkey and ps_partkey = l_partkey and p_partkey = l_partkey "
     "and o_orderkey = l_orderkey and s_nationkey = n_nationkey and p_name like '%green%') as profit "
     "group by nation, o_year order by nation, o_year desc"},
    {"Q10",
     "select c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) as revenue, c_acctbal, n_name, "
     "c_address, c_phone, c_comment from customer, orders, lineitem, nation where c_custkey = o_custkey "
     "and l_orderkey = o_orderkey and o_orderdate >= date '1993-10-01' "
     "and o_orderdate < date '1993-10-01' + interval '3' month and l_returnflag = 'R' "
     "and c_nationkey = n_nationkey group by c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment "
     "order by revenue desc limit 20"},
    {"Q11",
     "select ps_partkey, sum(ps_supplycost * ps_availqty) as value from partsupp, supplier, nation "
     "where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY' "
     "group by ps_partkey having sum(ps_supplycost * ps_availqty) > (select sum(ps_supplycost * ps_availqty) * 0.0001 "
     "from partsupp, supplier, nation where ps_suppkey = s_suppkey and s_nationkey = n_nationkey "
     "and n_name = 'GERMANY') order by value desc, ps_partkey"},
    {"Q12",
     "select l_shipmode, sum(case when o_orderpriority = '1-URGENT' or o_orderpriority = '2-HIGH' then 1 else 0 end) "
     "as high_line_count, sum(case when o_orderpriority <> '1-URGENT' and o_orderpriority <> '2-HIGH' then 1 else 0 "
     "end) as low_line_count from orders, lineitem where o_orderkey = l_orderkey and l_shipmode in ('MAIL', 'SHIP') "
     "and l_commitdate < l_receiptdate and l_shipdate < l_commitdate and l_receiptdate >= date '1994-01-01' "
     "and l_receiptdate < date '1994-01-01' + interval '1' year group by l_shipmode order by l_shipmode"},
    {"Q13",
     "select c_count, count(*) as custdist from (select c_custkey, count(o_orderkey) as c_count "
     "from customer left outer join orders on c_custkey = o_custkey and o_comment not like '%special%requests%' "
     "group by c_custkey) as c_orders group by c_count order by custdist desc, c_count desc"},
    {"Q14",
     "select 100.00 * sum(case when p_type like 'PROMO%' then l_extendedprice * (1 - l_discount) else 0 end) "
     "/ sum(l_extendedprice * (1 - l_discount)) as promo_revenue from lineitem, part "
     "where l_partkey = p_partkey and l_shipdate >= date '1995-09-01' "
     "and l_shipdate < date '1995-09-01' + interval '1' month"},
    {"Q15",
     "with revenue0 as (select l_suppkey as supplier_no, sum(l_extendedprice * (1 - l_discount)) as total_revenue "
     "from lineitem where l_shipdate >= date '1996-01-01' and l_shipdate < date '1996-01-01' + interval '3' month "
     "group by l_suppkey) select s_suppkey, s_name, s_address, s_phone, total_revenue from supplier, revenue0 "
     "where s_suppkey = supplier_no and total_revenue = (select max(total_revenue) from revenue0) "
     "order by s_suppkey"},
    {"Q16",
     "select p_brand, p_type, p_size, count(distinct ps_suppkey) as supplier_cnt from partsupp, part "
     "where p_partkey = ps_partkey and p_brand <> 'Brand#45' and p_type not like 'MEDIUM POLISHED%' "
     "and p_size in (49, 14, 23, 45, 19, 3, 36, 9) and ps_suppkey not in (select s_suppkey from supplier "
     "where s_comment like '%Customer%Complaints%') group by p_brand, p_type, p_size "
     "order by supplier_cnt desc, p_brand, p_type, p_size"},
    {"Q17",
     "select sum(l_extendedprice) / 7.0 as avg_yearly from lineitem, part where p_partkey = l_partkey "
     "and p_brand = 'Brand#23' and p_container = 'MED BOX' and l_quantity < (select 0.2 * avg(l_quantity) "
     "from lineitem where l_partkey = p_partkey)"},
    {"Q18",
     "select c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) "
     "from customer, orders, lineitem where o_orderkey in (select l_orderkey from lineitem "
     "group by l_orderkey having sum(l_quantity) > 300) and c_custkey = o_custkey and o_orderkey = l_orderkey "
     "group by c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice order by o_totalprice desc, o_orderdate "
     "limit 100"},
    {"Q19",
     "select sum(l_extendedprice * (1 - l_discount)) as revenue from lineitem, part where (p_partkey = l_partkey "
     "and p_brand = 'Brand#12' and p_container in ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG') and l_quantity >= 1 "
     "and l_quantity <= 1 + 10 and p_size between 1 and 5 and l_shipmode in ('AIR', 'AIR REG') "
     "and l_shipinstruct = 'DELIVER IN PERSON') or (p_partkey = l_partkey and p_brand = 'Brand#23' "
     "and p_container in ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK') and l_quantity >= 10 "
     "and l_quantity <= 10 + 10 and p_size between 1 and 10 and l_shipmode in ('AIR', 'AIR REG') "
     "and l_shipinstruct = 'DELIVER IN PERSON') or (p_partkey = l_partkey and p_brand = 'Brand#34' "
     "and p_container in ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG') and l_quantity >= 20 "
     "and l_quantity <= 20 + 10 and p_size between 1 and 15 and l_shipmode in ('AIR', 'AIR REG') "
     "and l_shipinstruct = 'DELIVER IN PERSON')"},
    {"Q20",
     "select s_name, s_address from supplier, nation where s_suppkey in (select ps_suppkey from partsupp "
     "where ps_partkey in (select p_partkey from part where p_name like 'forest%') and ps_availqty > "
     "(select 0.5 * sum(l_quantity) from lineitem where l_partkey = ps_partkey and l_suppkey = ps_suppkey "
     "and l_shipdate >= date '1994-01-01' and l_shipdate < date '1994-01-01' + interval '1' year)) "
     "and s_nationkey = n_nationkey and n_name = 'CANADA' order by s_name"},
    {"Q21",
     "select s_name, count(*) as numwait from supplier, lineitem l1, orders, nation where s_suppkey = l1.l_suppkey "
     "and o_orderkey = l1.l_orderkey and o_orderstatus = 'F' and l1.l_receiptdate > l1.l_commitdate "
     "and exists (select * from lineitem l2 where l2.l_orderkey = l1.l_orderkey and l2.l_suppkey <> l1.l_suppkey) "
     "and not exists (select * from lineitem l3 where l3.l_orderkey = l1.l_orderkey "
     "and l3.l_suppkey <> l1.l_suppkey and l3.l_receiptdate > l3.l_commitdate) "
     "and s_nationkey = n_nationkey and n_name = 'SAUDI ARABIA' group by s_name order by numwait desc, s_name "
     "limit 100"},
    {"Q22",
     "select cntrycode, count(*) as numcust, sum(c_acctbal) as totacctbal from (select substring(c_phone from 1 for 2) "
     "as cntrycode, c_acctbal from customer where substring(c_phone from 1 for 2) in "
     "('13', '31', '23', '29', '30', '18', '17') and c_acctbal > (select avg(c_acctbal) from customer "
     "where c_acctbal > 0.00 and substring(c_phone from 1 for 2) in ('13', '31', '23', '29', '30', '18', '17')) "
     "and not exists (select * from orders where o_custkey = c_custkey)) as custsale "
     "group by cntrycode order by cntrycode"},
    {"top-k", "select l_orderkey, l_extendedprice from lineitem order by l_extendedprice desc, l_orderkey limit 10"},
};

// The query with its interval arithmetic folded into date literals (run in both
// systems when the engine cannot plan the text with intervals); "" when it has none.
std::string fold_intervals(const std::string& sql) {
  static const std::pair<const char*, const char*> kFolds[] = {
      {"date '1998-12-01' - interval '90' day", "date '1998-09-02'"},
      {"date '1994-01-01' + interval '1' year", "date '1995-01-01'"},
      {"date '1993-10-01' + interval '3' month", "date '1994-01-01'"},
      {"date '1993-07-01' + interval '3' month", "date '1993-10-01'"},
      {"date '1995-09-01' + interval '1' month", "date '1995-10-01'"},
      {"date '1996-01-01' + interval '3' month", "date '1996-04-01'"},
  };
  std::string s = sql;
  for (const auto& [from, to] : kFolds) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  }
  return s == sql ? "" : s;
}

using Rows = std::vector<std::vector<std::string>>;

struct Outcome {
  double best_ms = 0;
  Rows rows;
  std::string error;  // empty when the query ran
};

// A query as run: the text both systems get (folded when the engine refused the
// original text, whose error is kept).
struct Job {
  std::string name;
  std::string sql;
  std::string refused;
  bool check = false;  // a fingerprint of a table's data, run once, not timed
};

// Aggregates over every column of a table, to check that both systems hold the
// same data: sums of numbers, the range of dates, lengths and range of texts.
std::string fingerprint_sql(const tpch::Table& t) {
  std::string sql = "select count(*)";
  for (const auto& f : t.schema->fields()) {
    const std::string& c = f->name();
    if (f->type()->id() == arrow::Type::Date32) {
      sql += ", min(" + c + "), max(" + c + ")";
    } else if (f->type()->id() == arrow::Type::Utf8) {
      sql += ", sum(length(" + c + ")), min(" + c + "), max(" + c + ")";
    } else {
      sql += ", sum(" + c + ")";
    }
  }
  return sql + " from " + t.name;
}

struct Options {
  double scale = 1.0;
  int threads = 0;
  int repeats = 3;
  bool money_as_double = false;
  bool explain = false;
  bool duckdb = true;
  std::set<std::string> only;
  std::string keep;
  std::string sql;  // run this text in the engine, print its answer and stop
  double timeout_s = 300;  // per query in the engine, all runs
  double memory_gb = 8;    // the engine's memory pool
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "%s\nusage: zv_engine_tpch_bench [--sf 1] [--threads N] [--repeats 3] [--double] "
               "[--query Q1,Q3,...] [--explain] [--no-duckdb] [--keep DIR] [--timeout 300] [--memory 8] [--sql TEXT]\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--sf") {
      o.scale = std::atof(value().c_str());
    } else if (a == "--threads") {
      o.threads = std::atoi(value().c_str());
    } else if (a == "--repeats") {
      o.repeats = std::atoi(value().c_str());
    } else if (a == "--double") {
      o.money_as_double = true;
    } else if (a == "--explain") {
      o.explain = true;
    } else if (a == "--no-duckdb") {
      o.duckdb = false;
    } else if (a == "--keep") {
      o.keep = value();
    } else if (a == "--memory") {
      o.memory_gb = std::atof(value().c_str());
    } else if (a == "--timeout") {
      o.timeout_s = std::atof(value().c_str());
    } else if (a == "--sql") {
      o.sql = value();
    } else if (a == "--query") {
      std::stringstream ss(value());
      for (std::string q; std::getline(ss, q, ',');) o.only.insert(q);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (!(o.scale > 0)) usage("the scale factor must be positive");
  if (o.threads <= 0) o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (o.repeats <= 0) usage("repeats must be positive");
  return o;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

Rows to_rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  Rows rows;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < b->num_columns(); ++c) {
        const auto& col = *b->column(c);
        row.push_back(col.is_null(r) ? "\\N" : arrow::format_value(col, r));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<double> as_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Values agree when equal as text or, both numbers, within a relative 1e-9 (or an
// absolute 1e-6: averages are rounded to a decimal scale of 6 or more).
bool same_value(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = as_number(a), y = as_number(b);
  if (!x || !y) return false;
  double diff = std::fabs(*x - *y);
  return diff <= 1e-6 || diff <= 1e-9 * std::max(std::fabs(*x), std::fabs(*y));
}

std::string join(const std::vector<std::string>& row) {
  std::string s;
  for (size_t i = 0; i < row.size(); ++i) s += (i ? " | " : "") + row[i];
  return s;
}

// Prints the differences; true when the answers agree.
bool compare(const char* name, const Rows& ours, const Rows& duck) {
  std::vector<size_t> bad;
  for (size_t i = 0; i < std::max(ours.size(), duck.size()); ++i) {
    if (i >= ours.size() || i >= duck.size() || ours[i].size() != duck[i].size()) {
      bad.push_back(i);
      continue;
    }
    for (size_t c = 0; c < ours[i].size(); ++c) {
      if (!same_value(ours[i][c], duck[i][c])) {
        bad.push_back(i);
        break;
      }
    }
  }
  if (bad.empty()) return true;
  std::printf("MISMATCH in %s: engine %zu rows, DuckDB %zu rows, %zu rows differ\n", name, ours.size(), duck.size(),
              bad.size());
  for (size_t k = 0; k < std::min<size_t>(bad.size(), 5); ++k) {
    size_t i = bad[k];
    std::printf("  row %zu\n    engine: %s\n    DuckDB: %s\n", i, i < ours.size() ? join(ours[i]).c_str() : "(none)",
                i < duck.size() ? join(duck[i]).c_str() : "(none)");
  }
  return false;
}

// Writes each table as files <name>_<i>.parquet of about a million rows, on
// `threads` threads.
void write_parquet(const std::vector<tpch::Table>& tables, const std::filesystem::path& dir, int threads) {
  struct File {
    const tpch::Table* table;
    size_t first, end;  // batches
    std::string path;
  };
  std::vector<File> files;
  for (const auto& t : tables) {
    size_t per_file = 128;  // batches of about 8,192 rows
    for (size_t at = 0, i = 0; at < t.batches.size(); at += per_file, ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "_%03zu.parquet", i);
      files.push_back({&t, at, std::min(t.batches.size(), at + per_file), (dir / (t.name + name)).string()});
    }
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t f; (f = next.fetch_add(1)) < files.size();) {
      parquet::WriterProperties props;
      props.compression = parquet::CompressionCodec::Snappy;
      parquet::FileWriter w(std::make_shared<parquet::FileOutputStream>(files[f].path), files[f].table->schema, props);
      for (size_t b = files[f].first; b < files[f].end; ++b) w.write(*files[f].table->batches[b]);
      w.close();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

std::shared_ptr<engine::SessionContext> engine_session(const Options& o, const std::vector<tpch::Table>& tables) {
  engine::ConfigOptions config;
  config.execution.target_partitions = static_cast<size_t>(o.threads);
  auto ctx = std::make_shared<engine::SessionContext>(
      config, std::make_shared<engine::GreedyMemoryPool>(static_cast<size_t>(o.memory_gb * (1 << 30))));
  for (const auto& t : tables) {
    std::vector<std::vector<arrow::RecordBatchPtr>> parts(static_cast<size_t>(o.threads));
    for (size_t i = 0; i < t.batches.size(); ++i) parts[i % parts.size()].push_back(t.batches[i]);
    ctx->register_table(t.name, std::make_shared<engine::MemTable>(t.schema, std::move(parts)));
  }
  return ctx;
}

// The threads the engine's queries run on: `--threads` of them, as DuckDB gets
// (the process's CPU pool has one per processor, and a query run from outside any
// runtime would spread its tasks over all of them).
rt::Runtime engine_runtime(const Options& o) { return rt::Runtime(static_cast<size_t>(o.threads), "zv-engine"); }

int64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string clean(std::string s) {
  std::replace(s.begin(), s.end(), '\t', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// The engine runs in a worker process that generates its own copy of the tables
// and keeps one session for the whole run, as a server holds its data. (A fresh
// child forked from the generating process for each query shared that process's
// memory copy-on-write: the first runs of each query paid hundreds of
// milliseconds of page copies and TLB flushes across every engine thread, more the
// more threads and the busier the machine.) The parent sends one query at a time
// and stops the worker when a query runs past the time limit or its memory grows
// past the worker's size at its start by more than --memory; the next query then
// starts a new worker. With `explain` the worker also prints EXPLAIN ANALYZE.
// Forks a child that runs `child` on its ends of two pipes (what it reads, what it
// writes) and then ends; the parent keeps the other ends. An error text, or empty.
std::string fork_piped(const std::function<void(int, int)>& child, pid_t& pid, int& to_child, int& from_child) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t p = fork();
  if (p < 0) return "fork failed";
  if (p == 0) {
    close(down[1]);
    close(up[0]);
    child(down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  pid = p;
  to_child = down[1];
  from_child = up[0];
  return {};
}

class EngineWorker {
 public:
  EngineWorker(const Options& o, std::filesystem::path out_path) : o_(o), out_path_(std::move(out_path)) {}
  ~EngineWorker() { stop(); }
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;

  Outcome run(const std::string& sql, int repeats, bool explain) {
    if (pid_ <= 0) {
      std::string why = start();
      if (!why.empty()) return {0, {}, why};
    }
    std::filesystem::remove(out_path_);
    std::string request = std::to_string(repeats) + " " + (explain ? "1" : "0") + " " + std::to_string(sql.size()) +
                          "\n" + sql;
    if (!write_all(to_worker_, request)) {
      stop();
      return {0, {}, "the engine worker is gone"};
    }
    auto start = std::chrono::steady_clock::now();
    std::string killed;
    for (;;) {
      char c = 0;
      int ready = wait_readable(from_worker_, 20);
      if (ready > 0) {
        if (read(from_worker_, &c, 1) == 1) break;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        close_pipes();
        return {0, {}, "the engine worker ended without an answer (status " + std::to_string(status) + ")"};
      }
      if (ms_since(start) > o_.timeout_s * 1000) {
        killed = "did not finish in " + std::to_string(static_cast<int>(o_.timeout_s)) + " s (hangs?)";
      } else if (resident_bytes(pid_) > limit_) {
        char text[64];
        std::snprintf(text, sizeof text, "grew past %g GB of memory", o_.memory_gb);
        killed = text;
      }
      if (!killed.empty()) {
        stop();
        return {0, {}, killed + " (stopped)"};
      }
    }
    return read_outcome();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close_pipes();
  }

 private:
  static int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
  }

  static bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static bool read_exact(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = read(fd, out + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  void close_pipes() {
    if (to_worker_ >= 0) close(to_worker_);
    if (from_worker_ >= 0) close(from_worker_);
    to_worker_ = from_worker_ = -1;
  }

  // Starts the worker and waits until its tables are ready; an error text otherwise.
  std::string start() {
    auto failed = fork_piped([this](int in, int out) { serve(in, out); }, pid_, to_worker_, from_worker_);
    if (!failed.empty()) return failed;
    char c = 0;
    if (!read_exact(from_worker_, &c, 1)) {
      stop();
      return "the engine worker did not start";
    }
    limit_ = resident_bytes(pid_) + static_cast<int64_t>(o_.memory_gb * (1 << 30));
    return {};
  }

  // The worker: its own tables and session, then one query per request.
  void serve(int in, int out) {
    auto tables = tpch::generate({o_.scale, o_.money_as_double, o_.threads});
    auto ctx = engine_session(o_, tables);
    tables.clear();
    rt::Runtime runtime = engine_runtime(o_);
    char ok = 1;
    if (write(out, &ok, 1) != 1) return;
    for (;;) {
      std::string header;
      char c = 0;
      while (read_exact(in, &c, 1) && c != '\n') header += c;
      if (c != '\n') return;  // the parent is done
      int repeats = 0, explain = 0;
      size_t length = 0;
      std::sscanf(header.c_str(), "%d %d %zu", &repeats, &explain, &length);
      std::string sql(length, '\0');
      if (!read_exact(in, sql.data(), length)) return;
      std::string text;
      try {
        double best = 1e300;
        std::vector<arrow::RecordBatchPtr> result;
        for (int r = 0; r < repeats; ++r) {
          auto s = std::chrono::steady_clock::now();
          result = runtime.block_on([&] { return ctx->sql(sql).collect(); });
          best = std::min(best, ms_since(s));
        }
        text = "ok\t" + std::to_string(best) + "\n";
        for (const auto& row : to_rows(result)) {
          for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) text += '\t';
            text += clean(row[i]);
          }
          text += "\n";
        }
        if (explain) {
          auto plan = ctx->sql("EXPLAIN ANALYZE " + sql).collect();
          for (const auto& b : plan) {
            for (int64_t r = 0; r < b->num_rows(); ++r) {
              std::printf("%s\n", arrow::format_value(*b->column(b->num_columns() - 1), r).c_str());
            }
          }
        }
      } catch (const std::exception& e) {
        text = "error\t" + clean(e.what()) + "\n";
      }
      std::ofstream(out_path_) << text;
      std::fflush(stdout);
      if (write(out, &ok, 1) != 1) return;
    }
  }

  Outcome read_outcome() const {
    std::ifstream in(out_path_);
    std::string line;
    if (!std::getline(in, line)) return {0, {}, "the engine worker wrote no answer"};
    Outcome out;
    if (line.rfind("error\t", 0) == 0) {
      out.error = line.substr(6);
      return out;
    }
    out.best_ms = std::atof(line.c_str() + 3);
    while (std::getline(in, line)) {
      std::vector<std::string> row;
      std::stringstream ss(line);
      for (std::string v; std::getline(ss, v, '\t');) row.push_back(v);
      if (!line.empty() && line.back() == '\t') row.emplace_back();
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  const Options& o_;
  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  int to_worker_ = -1;
  int from_worker_ = -1;
  int64_t limit_ = 0;
};

// DuckDB in a node process of its own that holds its tables for the whole run and
// runs one query at a time as the bench asks, so that each query alternates between
// the two systems and both meet the same load. (Until 19 Dec 2026 the engine ran all
// its queries first and DuckDB all of them after: on a shared machine the load of
// one minute against that of the next put single queries at 1.5 to 2 times in
// either direction.)
class DuckDbServer {
 public:
  // Starts node and waits until the tables are loaded; an error text otherwise.
  std::string start(const Options& o, const std::filesystem::path& dir, const std::vector<tpch::Table>& tables) {
    std::filesystem::path interop = std::filesystem::path(ZV_SOURCE_DIR) / "tests/interop";
    if (!std::filesystem::exists(interop / "node_modules/@duckdb/node-api")) {
      return "no @duckdb/node-api under " + interop.string();
    }
    std::string in = "{\"dir\":" + json_string(dir.string()) + ",\"threads\":" + std::to_string(o.threads) +
                     ",\"tables\":[";
    for (size_t i = 0; i < tables.size(); ++i) in += (i ? "," : "") + json_string(tables[i].name);
    in += "]}";
    std::ofstream(dir / "duckdb_in.json") << in;
    std::string script = (std::filesystem::path(ZV_SOURCE_DIR) / "bench/engine/tpch/duckdb_tpch.mjs").string();
    std::string input = (dir / "duckdb_in.json").string();
    std::string interop_dir = interop.string();
    int to = -1, from = -1;
    auto failed = fork_piped(
        [&](int in, int out) {
          dup2(in, 0);
          dup2(out, 1);
          close(in);
          close(out);
          execlp("node", "node", script.c_str(), interop_dir.c_str(), input.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        },
        pid_, to, from);
    if (!failed.empty()) return failed;
    to_ = fdopen(to, "w");
    from_ = fdopen(from, "r");
    for (;;) {
      std::vector<std::string> parts;
      if (!read_line(parts)) return "node ended before its tables were loaded";
      if (parts[0] == "ready") return {};
      if (parts[0] == "table") {
        table_lines.push_back(parts.size() >= 5 ? parts[1] + ": " + parts[2] + " rows, loaded in " + parts[3] +
                                                      " ms; " + parts[4]
                                                : "?");
      }
    }
  }

  // Runs `sql` `repeats` times: the best time and the rows of the last run.
  Outcome run(const std::string& name, const std::string& sql, int repeats) {
    if (to_ == nullptr) return {0, {}, "DuckDB is not running"};
    std::string request = "{\"name\":" + json_string(name) + ",\"sql\":" + json_string(sql) +
                          ",\"repeats\":" + std::to_string(repeats) + "}\n";
    if (std::fputs(request.c_str(), to_) < 0 || std::fflush(to_) != 0) return {0, {}, "DuckDB is gone"};
    Outcome out;
    for (;;) {
      std::vector<std::string> parts;
      if (!read_line(parts)) return {0, {}, "node ended without an answer"};
      if (parts[0] == "done") return out;
      if (parts[0] == "query" && parts.size() >= 4) {
        out.best_ms = std::atof(parts[2].c_str());
      } else if (parts[0] == "row") {
        out.rows.emplace_back(parts.begin() + 1, parts.end());
      } else if (parts[0] == "error" && parts.size() >= 3) {
        out.error = parts[2];
      }
    }
  }

  void stop() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  ~DuckDbServer() { stop(); }

  std::vector<std::string> table_lines;

 private:
  // The next line from node cut at its tabs; false at the end.
  bool read_line(std::vector<std::string>& parts) {
    std::string line;
    char buf[1 << 16];
    for (;;) {
      if (std::fgets(buf, sizeof buf, from_) == nullptr) return false;
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    line.pop_back();
    std::stringstream ss(line);
    for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
    if (!line.empty() && line.back() == '\t') parts.emplace_back();
    if (parts.empty()) parts.emplace_back();
    return true;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::vector<Job> queries;
  for (const auto& q : kQueries) {
    if (o.only.empty() || o.only.count(q.name)) queries.push_back({q.name, q.sql, ""});
  }

  auto t0 = std::chrono::steady_clock::now();
  auto tables = tpch::generate({o.scale, o.money_as_double, o.threads});
  std::printf("TPC-H SF %g, %d threads, money as %s, %d runs per query (best counts)\n", o.scale, o.threads,
              o.money_as_double ? "DOUBLE" : "DECIMAL(15,2)", o.repeats);
  std::printf("generated in %.0f ms:", ms_since(t0));
  for (const auto& t : tables) std::printf(" %s %lld", t.name.c_str(), static_cast<long long>(t.num_rows()));
  std::printf("\n");

  if (o.duckdb && o.sql.empty()) {
    for (const auto& t : tables) queries.push_back({"data:" + t.name, fingerprint_sql(t), "", true});
  }

  std::optional<base::TempDir> temp;
  std::filesystem::path dir;
  if (o.keep.empty()) {
    temp = base::TempDir::create("zv-tpch-");
    dir = temp->path();
  } else {
    dir = o.keep;
    std::filesystem::create_directories(dir);
  }
  if (o.duckdb) {
    t0 = std::chrono::steady_clock::now();
    write_parquet(tables, dir, o.threads);
    std::printf("Parquet files written in %.0f ms to %s\n", ms_since(t0), dir.string().c_str());
  }

  // The engine, first; its tables are let go before DuckDB loads its own.
  std::map<std::string, Outcome> ours;
  if (!o.sql.empty()) {
    for (const auto& q : kQueries) {
      if (o.sql == q.name) o.sql = q.sql;
    }
    auto ctx = engine_session(o, tables);
    rt::Runtime runtime = engine_runtime(o);
    try {
      std::vector<arrow::RecordBatchPtr> result;
      double best = 1e300;
      std::string times;
      // The process's CPU time and page faults per run: on a busy machine they vary
      // far less than the wall time.
      std::string cpu;
      // Context switches per run, the waits (voluntary) and the preemptions.
      std::string switches;
      auto usage = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        double ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
        return std::tuple<double, long, long, long>(ms, u.ru_minflt, u.ru_nvcsw, u.ru_nivcsw);
      };
      for (int r = 0; r < o.repeats; ++r) {
        auto s = std::chrono::steady_clock::now();
        auto before = usage();
        result = runtime.block_on([&] { return ctx->sql(o.sql).collect(); });
        double ms = ms_since(s);
        auto after = usage();
        best = std::min(best, ms);
        char t[64];
        std::snprintf(t, sizeof t, "%s%.1f", r ? " " : "", ms);
        times += t;
        std::snprintf(t, sizeof t, "%s%.0f/%ld", r ? " " : "", std::get<0>(after) - std::get<0>(before),
                      std::get<1>(after) - std::get<1>(before));
        cpu += t;
        std::snprintf(t, sizeof t, "%s%ld/%ld", r ? " " : "", std::get<2>(after) - std::get<2>(before),
                      std::get<3>(after) - std::get<3>(before));
        switches += t;
      }
      std::printf("%s\n%.1f ms (best of %d; each run: %s; CPU ms/page faults: %s; context switches waited/preempted: %s)\n",
                  engine::pretty_format_batches(result).c_str(), best, o.repeats, times.c_str(), cpu.c_str(),
                  switches.c_str());
      return 0;
    } catch (const std::exception& e) {
      std::printf("FAILED: %s\n", e.what());
      return 1;
    }
  }
  std::vector<int64_t> rows_generated(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) rows_generated[i] = tables[i].num_rows();
  std::vector<tpch::Table> names;
  for (auto& t : tables) names.push_back({t.name, t.schema, {}});
  // The batches go (the worker makes its own, DuckDB reads the files), and their
  // memory goes back to the system before the worker starts.
  tables.clear();
  malloc_trim(0);
  // DuckDB loads its tables first, then the two systems take each query in turns.
  DuckDbServer duck;
  std::map<std::string, Outcome> theirs;
  std::string duck_failure;
  if (o.duckdb) {
    duck_failure = duck.start(o, dir, names);
    if (!duck_failure.empty()) std::printf("DuckDB did not run: %s\n", duck_failure.c_str());
    for (const auto& l : duck.table_lines) std::printf("DuckDB %s\n", l.c_str());
    for (size_t i = 0; i < duck.table_lines.size() && i < names.size(); ++i) {
      auto rows = duck.table_lines[i].substr(duck.table_lines[i].find(": ") + 2);
      if (std::atoll(rows.c_str()) != rows_generated[i]) {
        std::printf("MISMATCH: DuckDB loaded %s rows of %s, %lld generated\n", rows.c_str(), names[i].name.c_str(),
                    static_cast<long long>(rows_generated[i]));
      }
    }
  }
  bool with_duck = o.duckdb && duck_failure.empty();
  EngineWorker worker(o, dir / "engine.out");
  for (Job& q : queries) {
    const int repeats = q.check ? 1 : o.repeats;
    // One run at a time in each system, alternately, each starting every other time.
    Outcome out, their;
    for (int r = 0; r < repeats; ++r) {
      bool duck_first = with_duck && r % 2 == 1;
      Outcome d;
      if (duck_first) d = duck.run(q.name, q.sql, 1);
      Outcome e = worker.run(q.sql, 1, o.explain && !q.check && r == 0);
      if (r == 0 && e.error.find("INTERVAL") != std::string::npos && !fold_intervals(q.sql).empty()) {
        std::printf("engine %-6s FAILED: %s; running it with date literals in both systems\n", q.name.c_str(),
                    e.error.c_str());
        q.refused = e.error;
        q.sql = fold_intervals(q.sql);
        q.name += "*";
        e = worker.run(q.sql, 1, o.explain && !q.check);
      }
      if (with_duck && !duck_first) d = duck.run(q.name, q.sql, 1);
      // The best time, the rows of the last run; a failure stands.
      auto keep_best = [r](Outcome& best, Outcome now) {
        if (r == 0 || !now.error.empty()) {
          best = std::move(now);
        } else if (best.error.empty()) {
          double ms = std::min(best.best_ms, now.best_ms);
          best = std::move(now);
          best.best_ms = ms;
        }
      };
      keep_best(out, std::move(e));
      if (with_duck) keep_best(their, std::move(d));
      if (!out.error.empty()) break;  // a failed query is not run again
    }
    if (!q.check) std::printf("engine %-6s %s\n", q.name.c_str(),
                out.error.empty()
                    ? (std::to_string(out.best_ms) + " ms, " + std::to_string(out.rows.size()) + " rows").c_str()
                    : ("FAILED: " + out.error).c_str());
    std::fflush(stdout);
    ours[q.name] = std::move(out);
    if (with_duck) theirs[q.name] = std::move(their);
  }
  worker.stop();
  duck.stop();

  bool ok = true;
  std::printf("\n| query | engine ms | DuckDB ms | engine / DuckDB | rows | answers |\n|---|---|---|---|---|---|\n");
  std::vector<std::string> notes;
  std::string checks;
  for (const Job& q : queries) {
    const Outcome& e = ours[q.name];
    auto d = theirs.find(q.name);
    const Outcome* dk = d == theirs.end() ? nullptr : &d->second;
    if (q.check) {
      bool same = e.error.empty() && dk != nullptr && dk->error.empty() && compare(q.name.c_str(), e.rows, dk->rows);
      if (!same && !e.error.empty()) notes.push_back(q.name + ": engine: " + e.error);
      if (!same && dk != nullptr && !dk->error.empty()) notes.push_back(q.name + ": DuckDB: " + dk->error);
      checks += " " + q.name.substr(5) + (same ? " same" : " DIFFERENT");
      ok = ok && same;
      continue;
    }
    std::string verdict = "-";
    if (!e.error.empty()) {
      verdict = "engine failed";
      notes.push_back(q.name + ": engine: " + e.error);
      ok = false;
    } else if (dk != nullptr && !dk->error.empty()) {
      verdict = "DuckDB failed";
      notes.push_back(q.name + ": DuckDB: " + dk->error);
      ok = false;
    } else if (dk != nullptr) {
      bool same = compare(q.name.c_str(), e.rows, dk->rows);
      verdict = same ? "same" : "DIFFERENT";
      ok = ok && same;
    }
    char engine_ms[32] = "-", duck_ms[32] = "-", ratio[32] = "-";
    if (e.error.empty()) std::snprintf(engine_ms, sizeof engine_ms, "%.1f", e.best_ms);
    if (dk != nullptr && dk->error.empty()) {
      std::snprintf(duck_ms, sizeof duck_ms, "%.1f", dk->best_ms);
      if (e.error.empty() && dk->best_ms > 0) std::snprintf(ratio, sizeof ratio, "%.2f", e.best_ms / dk->best_ms);
    }
    if (!q.refused.empty()) notes.push_back(q.name + ": intervals folded into date literals; the engine refused the text: " + q.refused);
    std::printf("| %s | %s | %s | %s | %zu | %s |\n", q.name.c_str(), engine_ms, duck_ms, ratio, e.rows.size(),
                verdict.c_str());
  }
  if (!checks.empty()) std::printf("data in both systems:%s\n", checks.c_str());
  for (const auto& n : notes) std::printf("%s\n", n.c_str());
  return ok && duck_failure.empty() ? 0 : 1;
}
