#pragma once

// The graph role of a table (node or edge table) and its endpoint columns, declared
// in the table's properties; the source and target columns of an edge table are
// taken from usual column names when the properties name none.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arrow/type.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::graph_metadata {

enum class GraphTableType { Node, Edge };

// "node", "nodes", "vertex", "vertices" and "edge", "edges", "relationship",
// "relationships", after trimming white space and lower-casing ASCII letters; any
// other text gives nothing.
std::optional<GraphTableType> parse_graph_table_type(std::string_view text);
// "node" or "edge".
std::string_view graph_table_type_name(GraphTableType type);

// A table's graph declaration; each member is the non-empty property of the same
// name ("table_type", "src_col", "dst_col", "relation_col", "weight_col", "id_col",
// "label_col"; keys exact, no prefix), absent otherwise.
struct GraphTableMetadata {
  std::optional<GraphTableType> table_type;
  std::optional<std::string> src_col;
  std::optional<std::string> dst_col;
  std::optional<std::string> relation_col;
  std::optional<std::string> weight_col;
  std::optional<std::string> id_col;
  std::optional<std::string> label_col;

  static GraphTableMetadata from_properties(const std::unordered_map<std::string, std::string>& properties);
  bool operator==(const GraphTableMetadata&) const = default;
};

// The table's graph declaration, read afresh from its newest manifest version;
// fails only when that version cannot be loaded.
GraphTableMetadata load(const Table& table);

// The (source, target) columns of an edge table: the explicit names when given
// (unchanged), else the declared src_col / dst_col, else the first usual name that
// is a column of the table's schema, else "source" / "target". Never fails: a
// declaration that cannot be loaded counts as none.
std::pair<std::string, std::string> resolve_edge_columns(const Table& table,
                                                         const std::optional<std::string>& source = std::nullopt,
                                                         const std::optional<std::string>& target = std::nullopt);

inline const std::vector<std::string> kSourceCandidates = {"source", "src", "src_id", "from", "u"};
inline constexpr std::string_view kDefaultSource = "source";
inline const std::vector<std::string> kTargetCandidates = {"target", "dst", "dst_id", "to", "v"};
inline constexpr std::string_view kDefaultTarget = "target";

// The first candidate (in candidate order) that names a field exactly, else the
// default.
std::string first_present_column(const arrow::FieldVector& fields, const std::vector<std::string>& candidates,
                                 std::string_view default_name);

}  // namespace vedirivire::core::table::graph_metadata
