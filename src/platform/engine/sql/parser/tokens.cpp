#include "platform/engine/sql/parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/engine/sql/parser_error.h"
#include "platform/engine/sql/stack.h"
#include "platform/engine/sql/tokenizer.h"

namespace engine::sql {

namespace {

// Words that end an expression or a FROM item, so they are never taken as an
// implicit alias (SELECT a FROM ..., FROM t WHERE ...).
constexpr std::string_view kReservedForAlias[] = {
    "ALL",      "AND",     "ANTI",    "APPLY",   "AS",         "ASC",      "BETWEEN", "BY",       "CASE",
    "CROSS",    "DESC",    "DISTINCT","ELSE",    "END",        "EXCEPT",   "FETCH",   "FOR",      "FROM",
    "FULL",     "GROUP",   "HAVING",  "ILIKE",   "IN",         "INNER",    "INTERSECT","INTO",    "IS",
    "JOIN",     "LATERAL", "LEFT",    "LIKE",    "LIMIT",      "LOCATION", "NATURAL", "NOT",      "NULL",
    "OFFSET",   "ON",      "OPTIONS", "OR",      "ORDER",      "OUTER",    "PARTITIONED", "QUALIFY", "RETURNING",
    "RIGHT",    "SELECT",  "SEMI",    "SET",     "SIMILAR",    "STORED",   "TBLPROPERTIES", "THEN", "UNION",
    "USING",    "VALUES",  "WHEN",    "WHERE",   "WINDOW",     "WITH",     "TO",      "GLOBAL",   "ESCAPE",
    "COLLATE",  "OVERLAPS","NULLS",   "ROWS",    "RANGE",      "GROUPS",   "PRECEDING","FOLLOWING",
};

// Words that cannot start an expression.
constexpr std::string_view kReservedForExpr[] = {
    "FROM",  "WHERE", "GROUP", "HAVING",  "ORDER", "LIMIT", "OFFSET", "UNION", "EXCEPT", "INTERSECT", "JOIN",
    "ON",    "USING", "AS",    "AND",     "OR",    "SELECT","WHEN",   "THEN",  "ELSE",   "END",       "INTO",
    "FETCH", "WINDOW","QUALIFY","RETURNING","SET", "INNER", "CROSS",  "NATURAL", "BY",   "ASC",       "DESC",
    "WITH",  "IS",    "IN",    "BETWEEN", "LIKE",  "ILIKE", "ALL",    "DISTINCT",
};

// Words after which a string makes a typed literal (DATE '2024-01-01').
constexpr std::string_view kTypedLiteralWords[] = {
    "DATE",    "TIME",    "TIMESTAMP", "TIMESTAMPTZ", "DATETIME", "BOOLEAN", "BOOL",   "JSON",    "JSONB",
    "UUID",    "DECIMAL", "NUMERIC",   "INT",         "INTEGER",  "BIGINT",  "SMALLINT", "REAL", "FLOAT",
    "TEXT",    "VARCHAR", "CHAR",      "BYTEA",       "DOUBLE",   "INET",    "TIMETZ",
};

constexpr std::string_view kNoParenFunctions[] = {
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
    "CURRENT_USER", "SESSION_USER", "CURRENT_ROLE",      "CURRENT_CATALOG", "CURRENT_SCHEMA",
};

constexpr std::string_view kIntervalFields[] = {
    "YEAR",  "YEARS",  "MONTH", "MONTHS", "WEEK",   "WEEKS",   "DAY",    "DAYS",        "HOUR",         "HOURS",
    "MINUTE","MINUTES","SECOND","SECONDS","MILLISECOND","MILLISECONDS","MICROSECOND","MICROSECONDS",
    "NANOSECOND", "NANOSECONDS", "DECADE", "CENTURY", "MILLENNIUM", "QUARTER",
};

template <size_t N>
bool word_in(const Token& t, const std::string_view (&words)[N]) {
  if (t.kind != TokenKind::Word || t.quote != QuoteStyle::None) return false;
  for (std::string_view w : words) {
    if (t.is_keyword(w)) return true;
  }
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Precedences, loosest first.
constexpr int kOrPrec = 5;
constexpr int kXorPrec = 7;
constexpr int kAndPrec = 10;
constexpr int kNotPrec = 15;
constexpr int kIsPrec = 17;
constexpr int kCmpPrec = 20;
constexpr int kLikePrec = 21;  // LIKE, IN, BETWEEN, SIMILAR
constexpr int kOtherOpPrec = 25;
constexpr int kAddPrec = 30;
constexpr int kMulPrec = 40;
constexpr int kCaretPrec = 45;
constexpr int kAtTzPrec = 47;
constexpr int kCollatePrec = 48;
constexpr int kUnaryPrec = 50;
constexpr int kPostfixPrec = 60;
// Operators read as function calls (ParserOptions::operator_functions) take the
// nearest operands on either side, as a call's arguments would be written.
constexpr int kFunctionOpPrec = 55;

struct OpInfo {
  std::string_view text;
  BinaryOperator op;
  int prec;
};

constexpr OpInfo kBinaryOps[] = {
    {"+", BinaryOperator::Plus, kAddPrec},
    {"-", BinaryOperator::Minus, kAddPrec},
    {"*", BinaryOperator::Multiply, kMulPrec},
    {"/", BinaryOperator::Divide, kMulPrec},
    {"%", BinaryOperator::Modulo, kMulPrec},
    {"^", BinaryOperator::Caret, kCaretPrec},
    {"||", BinaryOperator::StringConcat, kOtherOpPrec},
    {"=", BinaryOperator::Eq, kCmpPrec},
    {"<>", BinaryOperator::NotEq, kCmpPrec},
    {"!=", BinaryOperator::NotEq, kCmpPrec},
    {"<", BinaryOperator::Lt, kCmpPrec},
    {">", BinaryOperator::Gt, kCmpPrec},
    {"<=", BinaryOperator::LtEq, kCmpPrec},
    {">=", BinaryOperator::GtEq, kCmpPrec},
    {"|", BinaryOperator::BitwiseOr, kOtherOpPrec},
    {"&", BinaryOperator::BitwiseAnd, kOtherOpPrec},
    {"#", BinaryOperator::Hash, kOtherOpPrec},
    {"<<", BinaryOperator::ShiftLeft, kOtherOpPrec},
    {">>", BinaryOperator::ShiftRight, kOtherOpPrec},
    {"->", BinaryOperator::Arrow, kOtherOpPrec},
    {"->>", BinaryOperator::LongArrow, kOtherOpPrec},
    {"#>", BinaryOperator::HashArrow, kOtherOpPrec},
    {"#>>", BinaryOperator::HashLongArrow, kOtherOpPrec},
    {"#-", BinaryOperator::HashMinus, kOtherOpPrec},
    {"@>", BinaryOperator::AtArrow, kOtherOpPrec},
    {"<@", BinaryOperator::ArrowAt, kOtherOpPrec},
    {"@@", BinaryOperator::AtAt, kOtherOpPrec},
    {"@?", BinaryOperator::AtQuestion, kOtherOpPrec},
    {"?|", BinaryOperator::QuestionPipe, kOtherOpPrec},
    {"?&", BinaryOperator::QuestionAnd, kOtherOpPrec},
    {"&&", BinaryOperator::Overlap, kOtherOpPrec},
    {"<=>", BinaryOperator::Spaceship, kOtherOpPrec},
    {"<->", BinaryOperator::DistanceL2, kOtherOpPrec},
    {"<#>", BinaryOperator::InnerProduct, kOtherOpPrec},
    {"~", BinaryOperator::RegexMatch, kOtherOpPrec},
    {"~*", BinaryOperator::RegexIMatch, kOtherOpPrec},
    {"!~", BinaryOperator::RegexNotMatch, kOtherOpPrec},
    {"!~*", BinaryOperator::RegexNotIMatch, kOtherOpPrec},
};

const OpInfo* find_binary_op(const Token& t) {
  if (t.kind == TokenKind::Placeholder && t.text == "?") {
    static constexpr OpInfo kQuestion{"?", BinaryOperator::Question, kOtherOpPrec};
    return &kQuestion;
  }
  if (t.kind != TokenKind::Operator) return nullptr;
  for (const OpInfo& o : kBinaryOps) {
    if (o.text == t.text) return &o;
  }
  return nullptr;
}

class Parser {
 public:
  Parser(std::string_view sql, const ParserOptions& options)
      : Parser(tokenize(sql), options) {}
  Parser(std::vector<Token> tokens, const ParserOptions& options)
      : toks_(std::move(tokens)), limit_(options.recursion_limit), options_(&options) {
    if (toks_.empty() || toks_.back().kind != TokenKind::Eof) toks_.emplace_back();  // an Eof token ends every text
    ++detail::mutable_read_counts().parsed;
  }

  std::vector<Statement> parse_statements() {
    std::vector<Statement> out;
    for (;;) {
      while (eat_op(";")) {
      }
      if (at_eof()) break;
      out.push_back(parse_statement());
      if (!at_eof() && !peek().is_op(";")) expected("end of statement", peek());
    }
    return out;
  }

  Expr parse_only_expr() {
    Expr e = parse_expr();
    if (!at_eof()) expected("end of expression", peek());
    return e;
  }
  DataType parse_only_data_type() {
    DataType t = parse_data_type();
    if (!at_eof()) expected("end of data type", peek());
    return t;
  }
  ObjectName parse_only_object_name() {
    ObjectName n = parse_object_name();
    if (!at_eof()) expected("end of name", peek());
    return n;
  }

 private:
  // ---- nesting guard -------------------------------------------------------
  class Guard {
   public:
    explicit Guard(Parser& p) : p_(p) {
      if (p_.depth_ >= p_.limit_) p_.recursion_error();
      ++p_.depth_;
    }
    ~Guard() { --p_.depth_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Parser& p_;
  };
  [[noreturn]] void recursion_error() const {
    throw_parser_error(ParserError::Kind::RecursionLimitExceeded,
                       fmt::format("recursion limit exceeded: the statement nests more than {} levels deep", limit_));
  }
  [[noreturn]] static void stack_error() {
    throw_parser_error(ParserError::Kind::RecursionLimitExceeded,
                       "recursion limit exceeded: the statement nests too deeply for the stack");
  }

  // ---- token access --------------------------------------------------------
  const Token& peek(size_t k = 0) const {
    size_t j = std::min(i_ + k, toks_.size() - 1);
    return toks_[j];
  }
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool at_eof() const { return peek().kind == TokenKind::Eof; }
  Location start_loc() const { return peek().start; }
  Location prev_end() const { return i_ == 0 ? toks_[0].start : toks_[i_ - 1].end; }
  Span span_from(Location start) const { return Span{start, prev_end()}; }

  bool is_kw(std::string_view kw, size_t k = 0) const { return peek(k).is_keyword(kw); }
  bool eat_kw(std::string_view kw) {
    if (!is_kw(kw)) return false;
    next();
    return true;
  }
  bool eat_kws(std::initializer_list<std::string_view> kws) {
    size_t k = 0;
    for (std::string_view w : kws) {
      if (!is_kw(w, k)) return false;
      ++k;
    }
    i_ += k;
    return true;
  }
  void expect_kw(std::string_view kw) {
    if (!eat_kw(kw)) expected(std::string(kw), peek());
  }
  void expect_kws(std::initializer_list<std::string_view> kws) {
    for (std::string_view w : kws) expect_kw(w);
  }
  bool eat_op(std::string_view op) {
    if (!peek().is_op(op)) return false;
    next();
    return true;
  }
  void expect_op(std::string_view op) {
    if (!eat_op(op)) expected(std::string(op), peek());
  }
  // A closing '>' of a type list; splits '>>' so that ARRAY<ARRAY<INT>> parses.
  void expect_close_angle() {
    Token& t = toks_[i_];
    if (t.is_op(">>")) {
      t.text = ">";
      t.start.offset += 1;
      t.start.column += 1;
      return;
    }
    expect_op(">");
  }

  [[noreturn]] void expected(const std::string& what, const Token& found) const {
    throw_parser_error(ParserError::Kind::Parser,
                       fmt::format("Expected: {}, found: {} at Line: {}, Column: {}", what, found.display(),
                                   found.start.line, found.start.column),
                       found.start);
  }

  // ---- identifiers ---------------------------------------------------------
  Ident ident_from(const Token& t) {
    Ident id(t.text, t.quote);
    id.span = Span{t.start, t.end};
    return id;
  }
  Ident parse_ident() {
    if (peek().kind != TokenKind::Word) expected("identifier", peek());
    return ident_from(next());
  }
  ObjectName parse_object_name() {
    ObjectName n;
    Location start = start_loc();
    n.parts.push_back(parse_ident());
    while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
      next();
      n.parts.push_back(parse_ident());
    }
    n.span = span_from(start);
    return n;
  }
  std::vector<Ident> parse_paren_ident_list(bool allow_empty = false) {
    expect_op("(");
    std::vector<Ident> out;
    if (allow_empty && eat_op(")")) return out;
    do {
      out.push_back(parse_ident());
    } while (eat_op(","));
    expect_op(")");
    return out;
  }
  bool is_reserved_alias(const Token& t) const { return word_in(t, kReservedForAlias); }

  std::optional<Ident> parse_optional_alias() {
    if (eat_kw("AS")) return parse_ident();
    if (peek().kind == TokenKind::Word && (peek().quote != QuoteStyle::None || !is_reserved_alias(peek()))) {
      return parse_ident();
    }
    return std::nullopt;
  }
  std::optional<TableAlias> parse_optional_table_alias() {
    std::optional<Ident> name = parse_optional_alias();
    if (!name) return std::nullopt;
    TableAlias a;
    a.name = std::move(*name);
    if (peek().is_op("(")) a.columns = parse_paren_ident_list();
    return a;
  }

  // ---- statements ----------------------------------------------------------
  bool starts_query(size_t k = 0) const { return is_kw("SELECT", k) || is_kw("WITH", k) || is_kw("VALUES", k); }

  Statement parse_statement() {
    if (stack_nearly_full()) return on_new_stack([&] { return parse_statement(); }, stack_error);
    Guard g(*this);
    Location start = start_loc();
    Statement s;
    const Token& t = peek();
    if (starts_query() || t.is_op("(")) {
      s.node = Box<Query>(parse_query());
    } else if (t.is_keyword("INSERT")) {
      s.node = parse_insert();
    } else if (t.is_keyword("UPDATE")) {
      s.node = parse_update();
    } else if (t.is_keyword("DELETE")) {
      s.node = parse_delete();
    } else if (t.is_keyword("MERGE")) {
      s.node = parse_merge();
    } else if (t.is_keyword("TRUNCATE")) {
      s.node = parse_truncate();
    } else if (t.is_keyword("CREATE")) {
      s.node = parse_create();
    } else if (t.is_keyword("DROP")) {
      s.node = parse_drop();
    } else if (t.is_keyword("ALTER")) {
      s.node = parse_alter();
    } else if (t.is_keyword("EXPLAIN")) {
      s.node = parse_explain();
    } else if (t.is_keyword("DESCRIBE") || t.is_keyword("DESC")) {
      DescribeStmt d;
      d.keyword = upper(next().text);
      d.table = parse_object_name();
      s.node = std::move(d);
    } else if (t.is_keyword("SHOW")) {
      s.node = parse_show();
    } else if (t.is_keyword("SET")) {
      s.node = parse_set();
    } else if (t.is_keyword("COPY")) {
      s.node = parse_copy();
    } else if (t.is_keyword("OPTIMIZE")) {
      next();
      expect_kw("TABLE");
      OptimizeTableStmt o;
      o.table = parse_object_name();
      s.node = std::move(o);
    } else if (t.is_keyword("VACUUM")) {
      next();
      VacuumStmt v;
      if (peek().kind == TokenKind::Word) v.table = parse_object_name();
      s.node = std::move(v);
    } else if (t.is_keyword("MSCK")) {
      next();
      expect_kws({"REPAIR", "TABLE"});
      MsckRepairTableStmt m;
      m.table = parse_object_name();
      s.node = std::move(m);
    } else if (t.is_keyword("COMPACT")) {
      next();
      CompactStmt c;
      c.table = parse_object_name();
      s.node = std::move(c);
    } else {
      expected("an SQL statement", t);
    }
    s.span = span_from(start);
    return s;
  }

  std::vector<SelectItem> parse_returning() {
    std::vector<SelectItem> out;
    if (eat_kw("RETURNING")) out = parse_projection();
    return out;
  }

  InsertStmt parse_insert() {
    expect_kw("INSERT");
    InsertStmt ins;
    if (eat_kw("OVERWRITE")) {
      ins.overwrite = true;
      ins.into = eat_kw("INTO");
    } else {
      expect_kw("INTO");
    }
    ins.table_keyword = eat_kw("TABLE");
    ins.table = parse_object_name();
    if (eat_kw("AS")) ins.alias = parse_ident();
    if (peek().is_op("(") && !starts_query(1) && !peek(1).is_op("(")) ins.columns = parse_paren_ident_list();
    if (eat_kws({"DEFAULT", "VALUES"})) {
      ins.default_values = true;
    } else {
      ins.source = parse_query();
    }
    if (eat_kws({"ON", "CONFLICT"})) {
      InsertStmt::OnConflict oc;
      if (peek().is_op("(")) {
        oc.columns = parse_paren_ident_list();
      } else if (eat_kws({"ON", "CONSTRAINT"})) {
        oc.constraint = parse_ident();
      }
      expect_kw("DO");
      if (eat_kw("NOTHING")) {
        oc.do_update = false;
      } else {
        expect_kws({"UPDATE", "SET"});
        oc.do_update = true;
        oc.assignments = parse_assignments();
        if (eat_kw("WHERE")) oc.selection = parse_expr();
      }
      ins.on_conflict = std::move(oc);
    }
    ins.returning = parse_returning();
    return ins;
  }

  std::vector<Assignment> parse_assignments() {
    std::vector<Assignment> out;
    do {
      Assignment a;
      Location start = start_loc();
      if (peek().is_op("(")) {
        next();
        a.tuple = true;
        do {
          a.targets.push_back(parse_object_name());
        } while (eat_op(","));
        expect_op(")");
      } else {
        a.targets.push_back(parse_object_name());
      }
      expect_op("=");
      a.value = parse_expr();
      a.span = span_from(start);
      out.push_back(std::move(a));
    } while (eat_op(","));
    return out;
  }

  UpdateStmt parse_update() {
    expect_kw("UPDATE");
    UpdateStmt u;
    u.table = parse_table_with_joins();
    expect_kw("SET");
    u.assignments = parse_assignments();
    if (eat_kw("FROM")) u.from = parse_from_list();
    if (eat_kw("WHERE")) u.selection = parse_expr();
    u.returning = parse_returning();
    return u;
  }

  DeleteStmt parse_delete() {
    expect_kw("DELETE");
    DeleteStmt d;
    if (eat_kw("FROM")) {
      d.from = parse_from_list();
    } else {
      // DELETE t1, t2 FROM ... names the tables to delete from; without FROM the
      // list itself is the FROM list.
      size_t save = i_;
      std::vector<ObjectName> names;
      bool ok = peek().kind == TokenKind::Word;
      if (ok) {
        do {
          if (peek().kind != TokenKind::Word) {
            ok = false;
            break;
          }
          names.push_back(parse_object_name());
        } while (eat_op(","));
      }
      if (ok && eat_kw("FROM")) {
        d.tables = std::move(names);
        d.from = parse_from_list();
      } else {
        i_ = save;
        d.from_keyword = false;
        d.from = parse_from_list();
      }
    }
    if (eat_kw("USING")) d.using_ = parse_from_list();
    if (eat_kw("WHERE")) d.selection = parse_expr();
    d.returning = parse_returning();
    return d;
  }

  MergeStmt parse_merge() {
    expect_kw("MERGE");
    MergeStmt m;
    m.into = eat_kw("INTO");
    m.target = parse_table_factor();
    expect_kw("USING");
    m.source = parse_table_factor();
    expect_kw("ON");
    m.on = parse_expr();
    while (is_kw("WHEN")) {
      Location start = start_loc();
      next();
      MergeClause c;
      if (eat_kw("MATCHED")) {
        c.kind = MergeClause::Kind::Matched;
      } else {
        expect_kws({"NOT", "MATCHED"});
        c.kind = MergeClause::Kind::NotMatched;
        if (eat_kws({"BY", "SOURCE"})) {
          c.kind = MergeClause::Kind::NotMatchedBySource;
        } else if (eat_kws({"BY", "TARGET"})) {
          c.kind = MergeClause::Kind::NotMatchedByTarget;
        }
      }
      if (eat_kw("AND")) c.predicate = parse_expr();
      expect_kw("THEN");
      if (eat_kw("UPDATE")) {
        expect_kw("SET");
        c.action = MergeClause::Action::Update;
        c.assignments = parse_assignments();
      } else if (eat_kw("DELETE")) {
        c.action = MergeClause::Action::Delete;
      } else if (eat_kw("INSERT")) {
        c.action = MergeClause::Action::Insert;
        if (peek().is_op("(")) c.columns = parse_paren_ident_list();
        if (eat_kw("ROW")) {
          c.insert_row = true;
        } else if (c.columns.empty() && eat_kws({"DEFAULT", "VALUES"})) {
          c.insert_default_values = true;
        } else if (is_kw("VALUES")) {
          c.values = parse_values();
        } else {
          expected("ROW or VALUES", peek());
        }
      } else if (eat_kws({"DO", "NOTHING"})) {
        c.action = MergeClause::Action::DoNothing;
      } else {
        expected("UPDATE, DELETE or INSERT", peek());
      }
      c.span = span_from(start);
      m.clauses.push_back(std::move(c));
    }
    if (m.clauses.empty()) expected("WHEN", peek());
    return m;
  }

  TruncateStmt parse_truncate() {
    expect_kw("TRUNCATE");
    TruncateStmt t;
    t.table_keyword = eat_kw("TABLE");
    do {
      t.tables.push_back(parse_object_name());
    } while (eat_op(","));
    if (eat_kws({"RESTART", "IDENTITY"})) {
      t.identity = "RESTART IDENTITY";
    } else if (eat_kws({"CONTINUE", "IDENTITY"})) {
      t.identity = "CONTINUE IDENTITY";
    }
    if (eat_kw("CASCADE")) {
      t.behavior = "CASCADE";
    } else if (eat_kw("RESTRICT")) {
      t.behavior = "RESTRICT";
    }
    return t;
  }

  Statement::Node parse_create() {
    expect_kw("CREATE");
    bool or_replace = eat_kws({"OR", "REPLACE"});
    bool temporary = eat_kw("TEMPORARY") || eat_kw("TEMP");
    if (is_kw("EXTERNAL") || is_kw("TABLE")) return parse_create_table(or_replace, temporary);
    if (is_kw("VIEW") || is_kw("MATERIALIZED")) return parse_create_view(or_replace, temporary);
    if (!or_replace && !temporary) {
      if (is_kw("SCHEMA")) return parse_create_schema();
      if (is_kw("DATABASE")) {
        next();
        CreateDatabaseStmt d;
        d.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
        d.name = parse_object_name();
        return d;
      }
      if (is_kw("INDEX") || is_kw("UNIQUE")) return parse_create_index();
    }
    expected("TABLE, VIEW, SCHEMA, DATABASE or INDEX after CREATE", peek());
  }

  std::vector<SqlOption> parse_options_list() {
    expect_op("(");
    std::vector<SqlOption> out;
    if (eat_op(")")) return out;
    do {
      SqlOption o;
      Location start = start_loc();
      if (peek().kind == TokenKind::String) {
        o.string_key = next().text;
      } else {
        o.name = parse_object_name();
      }
      if (eat_op("=")) {
        o.value = parse_expr();
      } else if (!peek().is_op(",") && !peek().is_op(")")) {
        // OPTIONS ('key' 'value') and PostgreSQL's (FORMAT csv) write no '='.
        o.value = parse_expr();
      }
      o.span = span_from(start);
      out.push_back(std::move(o));
    } while (eat_op(","));
    expect_op(")");
    return out;
  }

  CreateTableStmt parse_create_table(bool or_replace, bool temporary) {
    CreateTableStmt c;
    c.or_replace = or_replace;
    c.temporary = temporary;
    c.external = eat_kw("EXTERNAL");
    expect_kw("TABLE");
    c.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
    c.name = parse_object_name();
    if (peek().is_op("(") && !starts_query(1)) {
      c.has_column_list = true;
      next();
      if (!eat_op(")")) {
        do {
          if (is_table_constraint_start()) {
            c.constraints.push_back(parse_table_constraint());
          } else {
            c.columns.push_back(parse_column_def());
          }
        } while (eat_op(","));
        expect_op(")");
      }
    }
    for (;;) {
      if (eat_kws({"STORED", "AS"})) {
        c.stored_as = parse_ident();
      } else if (eat_kw("LOCATION")) {
        if (peek().kind != TokenKind::String) expected("a string literal", peek());
        c.location = next().text;
      } else if (eat_kws({"PARTITIONED", "BY"})) {
        expect_op("(");
        do {
          PartitionItem p;
          p.expr = parse_expr();
          if (!peek().is_op(",") && !peek().is_op(")")) p.type = parse_data_type();
          c.partitioned_by.push_back(std::move(p));
        } while (eat_op(","));
        expect_op(")");
      } else if (eat_kw("OPTIONS")) {
        c.options = parse_options_list();
      } else if (is_kw("WITH") && peek(1).is_op("(")) {
        next();
        c.with_options = parse_options_list();
      } else if (eat_kw("TBLPROPERTIES")) {
        c.tblproperties = parse_options_list();
      } else {
        break;
      }
    }
    if (eat_kw("AS")) {
      c.query = parse_query();
    } else if (starts_query() || (peek().is_op("(") && !c.has_column_list)) {
      c.query = parse_query();
    }
    if (c.external) {
      if (!c.stored_as) expected("STORED AS", peek());
      if (!c.location) expected("LOCATION", peek());
    }
    if (!c.has_column_list && !c.query && !c.external) expected("(", peek());
    return c;
  }

  bool is_table_constraint_start() const {
    return is_kw("CONSTRAINT") || (is_kw("PRIMARY") && is_kw("KEY", 1)) || (is_kw("UNIQUE") && !peek(1).is_op(",")) ||
           (is_kw("FOREIGN") && is_kw("KEY", 1)) || (is_kw("CHECK") && peek(1).is_op("(")) ||
           ((is_kw("INDEX") || is_kw("KEY")) && (peek(1).is_op("(") || peek(2).is_op("("))) ||
           is_fulltext_or_spatial_start();
  }

  // FULLTEXT or SPATIAL followed by INDEX, KEY or a column list (a column of that
  // name is followed by its type instead).
  bool is_fulltext_or_spatial_start() const {
    return (is_kw("FULLTEXT") || is_kw("SPATIAL")) && (is_kw("INDEX", 1) || is_kw("KEY", 1) || peek(1).is_op("("));
  }

  TableConstraint parse_table_constraint() {
    TableConstraint c;
    Location start = start_loc();
    if (eat_kw("CONSTRAINT")) c.name = parse_ident();
    if (eat_kws({"PRIMARY", "KEY"})) {
      c.kind = TableConstraint::Kind::PrimaryKey;
      c.columns = parse_paren_ident_list();
    } else if (eat_kw("UNIQUE")) {
      c.kind = TableConstraint::Kind::Unique;
      eat_kw("KEY");
      c.columns = parse_paren_ident_list();
    } else if (eat_kws({"FOREIGN", "KEY"})) {
      c.kind = TableConstraint::Kind::ForeignKey;
      c.columns = parse_paren_ident_list();
      expect_kw("REFERENCES");
      c.foreign_table = parse_object_name();
      if (peek().is_op("(")) c.referred_columns = parse_paren_ident_list();
    } else if (eat_kw("CHECK")) {
      c.kind = TableConstraint::Kind::Check;
      expect_op("(");
      c.check = parse_expr();
      expect_op(")");
    } else if (!c.name && (is_kw("INDEX") || is_kw("KEY"))) {
      c.kind = TableConstraint::Kind::Index;
      c.key_keyword = upper(next().text) == "KEY";
      if (!peek().is_op("(")) c.name = parse_ident();
      c.columns = parse_paren_ident_list();
    } else if (!c.name && is_fulltext_or_spatial_start()) {
      c.kind = TableConstraint::Kind::FulltextOrSpatial;
      c.fulltext = upper(next().text) == "FULLTEXT";
      if (is_kw("INDEX") || is_kw("KEY")) {
        c.index_keyword = true;
        c.key_keyword = upper(next().text) == "KEY";
      }
      if (!peek().is_op("(")) c.name = parse_ident();
      c.columns = parse_paren_ident_list();
    } else {
      expected("PRIMARY, UNIQUE, FOREIGN, or CHECK", peek());
    }
    c.span = span_from(start);
    return c;
  }

  ColumnDef parse_column_def() {
    ColumnDef d;
    Location start = start_loc();
    d.name = parse_ident();
    d.type = parse_data_type();
    for (;;) {
      ColumnOption o;
      if (eat_kw("CONSTRAINT")) o.constraint_name = parse_ident();
      if (eat_kws({"NOT", "NULL"})) {
        o.kind = ColumnOption::Kind::NotNull;
      } else if (eat_kw("NULL")) {
        o.kind = ColumnOption::Kind::Null;
      } else if (eat_kw("DEFAULT")) {
        o.kind = ColumnOption::Kind::Default;
        o.expr = parse_expr();
      } else if (eat_kws({"PRIMARY", "KEY"})) {
        o.kind = ColumnOption::Kind::PrimaryKey;
      } else if (eat_kw("UNIQUE")) {
        o.kind = ColumnOption::Kind::Unique;
      } else if (eat_kw("CHECK")) {
        o.kind = ColumnOption::Kind::Check;
        expect_op("(");
        o.expr = parse_expr();
        expect_op(")");
      } else if (eat_kw("REFERENCES")) {
        o.kind = ColumnOption::Kind::References;
        o.foreign_table = parse_object_name();
        if (peek().is_op("(")) o.referred_columns = parse_paren_ident_list();
      } else if (eat_kw("COMMENT")) {
        o.kind = ColumnOption::Kind::Comment;
        if (peek().kind != TokenKind::String) expected("a string literal", peek());
        o.comment = next().text;
      } else {
        if (o.constraint_name) expected("a column constraint", peek());
        break;
      }
      d.options.push_back(std::move(o));
    }
    d.span = span_from(start);
    return d;
  }

  CreateViewStmt parse_create_view(bool or_replace, bool temporary) {
    CreateViewStmt v;
    v.or_replace = or_replace;
    v.temporary = temporary;
    v.materialized = eat_kw("MATERIALIZED");
    expect_kw("VIEW");
    v.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
    v.name = parse_object_name();
    if (peek().is_op("(")) v.columns = parse_paren_ident_list();
    expect_kw("AS");
    v.query = parse_query();
    return v;
  }

  CreateSchemaStmt parse_create_schema() {
    expect_kw("SCHEMA");
    CreateSchemaStmt s;
    s.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
    if (eat_kw("AUTHORIZATION")) {
      s.name.kind = SchemaName::Kind::UnnamedAuthorization;
      s.name.authorization = parse_ident();
    } else {
      s.name.name = parse_object_name();
      if (eat_kw("AUTHORIZATION")) {
        s.name.kind = SchemaName::Kind::NamedAuthorization;
        s.name.authorization = parse_ident();
      }
    }
    return s;
  }

  CreateIndexStmt parse_create_index() {
    CreateIndexStmt c;
    c.unique = eat_kw("UNIQUE");
    expect_kw("INDEX");
    c.concurrently = eat_kw("CONCURRENTLY");
    c.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
    if (!is_kw("ON")) c.name = parse_object_name();
    expect_kw("ON");
    c.table = parse_object_name();
    if (eat_kw("USING")) c.using_ = parse_ident();
    expect_op("(");
    do {
      OrderByExpr o;
      o.expr = parse_expr();
      if (peek().kind == TokenKind::Word && !is_kw("ASC") && !is_kw("DESC") && !is_kw("NULLS")) {
        o.opclass = parse_ident();
      }
      parse_order_suffix(o);
      c.columns.push_back(std::move(o));
    } while (eat_op(","));
    expect_op(")");
    if (!c.using_ && eat_kw("USING")) {
      c.using_ = parse_ident();
      c.using_after_columns = true;
    }
    if (eat_kw("INCLUDE")) c.include = parse_paren_ident_list();
    if (eat_kw("WITH")) c.with_options = parse_options_list();
    if (eat_kw("WHERE")) c.predicate = parse_expr();
    return c;
  }

  DropStmt parse_drop() {
    expect_kw("DROP");
    DropStmt d;
    if (eat_kw("TABLE")) {
      d.object_type = ObjectType::Table;
    } else if (eat_kw("VIEW")) {
      d.object_type = ObjectType::View;
    } else if (eat_kws({"MATERIALIZED", "VIEW"})) {
      d.object_type = ObjectType::MaterializedView;
    } else if (eat_kw("INDEX")) {
      d.object_type = ObjectType::Index;
    } else if (eat_kw("SCHEMA")) {
      d.object_type = ObjectType::Schema;
    } else if (eat_kw("DATABASE")) {
      d.object_type = ObjectType::Database;
    } else if (eat_kw("ROLE")) {
      d.object_type = ObjectType::Role;
    } else if (eat_kw("SEQUENCE")) {
      d.object_type = ObjectType::Sequence;
    } else if (eat_kw("TYPE")) {
      d.object_type = ObjectType::Type;
    } else if (eat_kw("STAGE")) {
      d.object_type = ObjectType::Stage;
    } else {
      expected("TABLE, VIEW, INDEX, SCHEMA, DATABASE, ROLE, SEQUENCE, TYPE or STAGE after DROP", peek());
    }
    d.if_exists = eat_kws({"IF", "EXISTS"});
    do {
      d.names.push_back(parse_object_name());
    } while (eat_op(","));
    if (eat_kw("CASCADE")) {
      d.cascade = true;
    } else if (eat_kw("RESTRICT")) {
      d.restrict = true;
    }
    return d;
  }

  bool is_alter_operation_start() const {
    return is_kw("ADD") || is_kw("DROP") || is_kw("RENAME") || is_kw("ALTER") || is_kw("SET") || is_kw("EXECUTE");
  }

  AlterTableStmt parse_alter() {
    expect_kw("ALTER");
    expect_kw("TABLE");
    AlterTableStmt a;
    a.if_exists = eat_kws({"IF", "EXISTS"});
    a.only = eat_kw("ONLY");
    a.name = parse_object_name();
    do {
      a.operations.push_back(parse_alter_operation());
    } while (eat_op(","));
    return a;
  }

  AlterTableOperation parse_alter_operation() {
    using K = AlterTableOperation::Kind;
    AlterTableOperation op;
    Location start = start_loc();
    if (eat_kw("ADD")) {
      if (is_table_constraint_start() || is_kw("INDEX") || is_kw("KEY")) {
        op.kind = K::AddConstraint;
        op.constraint = parse_table_constraint();
      } else {
        op.kind = K::AddColumn;
        op.column_keyword = eat_kw("COLUMN");
        op.if_not_exists = eat_kws({"IF", "NOT", "EXISTS"});
        op.column_def = parse_column_def();
      }
    } else if (eat_kw("DROP")) {
      if (eat_kws({"PRIMARY", "KEY"})) {
        op.kind = K::DropPrimaryKey;
      } else if (eat_kw("INDEX")) {
        op.kind = K::DropIndex;
        op.names.push_back(parse_ident());
      } else if (eat_kw("CONSTRAINT")) {
        op.kind = K::DropConstraint;
        op.if_exists = eat_kws({"IF", "EXISTS"});
        op.names.push_back(parse_ident());
        op.cascade = eat_kw("CASCADE");
      } else {
        op.kind = K::DropColumn;
        op.column_keyword = eat_kw("COLUMN");
        op.if_exists = eat_kws({"IF", "EXISTS"});
        op.names.push_back(parse_ident());
        // DROP COLUMN a, b: a comma followed by anything but a new operation
        // continues the list of names.
        while (peek().is_op(",") && peek(1).kind == TokenKind::Word && !peek_alter_op_after_comma()) {
          next();
          op.names.push_back(parse_ident());
        }
        op.cascade = eat_kw("CASCADE");
      }
    } else if (eat_kw("RENAME")) {
      if (eat_kw("TO")) {
        op.kind = K::RenameTable;
        op.new_table_name = parse_object_name();
      } else {
        op.kind = K::RenameColumn;
        op.column_keyword = eat_kw("COLUMN");
        op.names.push_back(parse_ident());
        expect_kw("TO");
        op.names.push_back(parse_ident());
      }
    } else if (eat_kw("ALTER")) {
      op.kind = K::AlterColumn;
      op.column_keyword = eat_kw("COLUMN");
      op.names.push_back(parse_ident());
      AlterColumnOperation ac;
      using AK = AlterColumnOperation::Kind;
      if (eat_kws({"SET", "NOT", "NULL"})) {
        ac.kind = AK::SetNotNull;
      } else if (eat_kws({"DROP", "NOT", "NULL"})) {
        ac.kind = AK::DropNotNull;
      } else if (eat_kws({"SET", "DEFAULT"})) {
        ac.kind = AK::SetDefault;
        ac.default_value = parse_expr();
      } else if (eat_kws({"DROP", "DEFAULT"})) {
        ac.kind = AK::DropDefault;
      } else if (is_kw("TYPE") || (is_kw("SET") && is_kw("DATA", 1))) {
        ac.kind = AK::SetDataType;
        ac.set_data_keywords = eat_kws({"SET", "DATA", "TYPE"});
        if (!ac.set_data_keywords) expect_kw("TYPE");
        ac.type = parse_data_type();
        if (eat_kw("USING")) ac.using_ = parse_expr();
      } else {
        expected("SET/DROP NOT NULL, SET DEFAULT, DROP DEFAULT or SET DATA TYPE after ALTER COLUMN", peek());
      }
      op.alter_column = std::move(ac);
    } else if (eat_kw("SET")) {
      if (eat_kw("TBLPROPERTIES")) {
        op.kind = K::SetTblProperties;
        op.options = parse_options_list();
      } else if (peek().is_op("(")) {
        op.kind = K::SetOptions;
        op.options = parse_options_list();
      } else {
        expected("TBLPROPERTIES or (", peek());
      }
    } else if (eat_kw("EXECUTE")) {
      op.kind = K::Execute;
      op.procedure = parse_object_name();
      if (peek().is_op("(")) {
        op.procedure_parens = true;
        op.procedure_args = parse_function_args_only();
      }
    } else {
      expected("ADD, DROP, RENAME, ALTER, SET or EXECUTE after ALTER TABLE", peek());
    }
    op.span = span_from(start);
    return op;
  }
  bool peek_alter_op_after_comma() const {
    const Token& t = peek(1);
    return t.is_keyword("ADD") || t.is_keyword("DROP") || t.is_keyword("RENAME") || t.is_keyword("ALTER") ||
           t.is_keyword("SET") || t.is_keyword("EXECUTE");
  }

  ExplainStmt parse_explain() {
    expect_kw("EXPLAIN");
    ExplainStmt e;
    e.analyze = eat_kw("ANALYZE");
    e.verbose = eat_kw("VERBOSE");
    if (eat_kw("FORMAT")) e.format = parse_ident();
    e.statement = parse_statement();
    return e;
  }

  Statement::Node parse_show() {
    expect_kw("SHOW");
    bool extended = false;
    bool full = false;
    size_t save = i_;
    extended = eat_kw("EXTENDED");
    full = eat_kw("FULL");
    if (eat_kw("TABLES")) {
      ShowTablesStmt s;
      s.extended = extended;
      s.full = full;
      if (eat_kw("FROM") || eat_kw("IN")) s.in = parse_object_name();
      if (eat_kw("LIKE")) {
        if (peek().kind != TokenKind::String) expected("a string literal", peek());
        s.like = next().text;
      }
      return s;
    }
    if (eat_kw("COLUMNS")) {
      ShowColumnsStmt s;
      s.extended = extended;
      s.full = full;
      if (!eat_kw("FROM") && !eat_kw("IN")) expected("FROM or IN", peek());
      s.table = parse_object_name();
      return s;
    }
    i_ = save;
    ShowVariableStmt v;
    if (peek().kind != TokenKind::Word) expected("a setting name", peek());
    v.name.push_back(parse_ident());
    while (eat_op(".")) v.name.push_back(parse_ident());
    return v;
  }

  SetVariableStmt parse_set() {
    expect_kw("SET");
    SetVariableStmt s;
    if (eat_kw("SESSION")) {
      s.scope = "SESSION";
    } else if (eat_kw("LOCAL")) {
      s.scope = "LOCAL";
    }
    s.name = parse_object_name();
    if (eat_kw("TO")) {
      s.to_keyword = true;
    } else {
      expect_op("=");
    }
    do {
      // Setting values are often bare words (on, off, utf8) that are keywords
      // elsewhere.
      const Token& t = peek();
      if (t.kind == TokenKind::Word &&
          (peek(1).is_op(",") || peek(1).is_op(";") || peek(1).kind == TokenKind::Eof) &&
          !t.is_keyword("TRUE") && !t.is_keyword("FALSE") && !t.is_keyword("NULL") && !t.is_keyword("DEFAULT")) {
        Ident id = parse_ident();
        Span sp = id.span;
        s.values.emplace_back(Identifier{std::move(id)}, sp);
      } else {
        s.values.push_back(parse_expr());
      }
    } while (eat_op(","));
    return s;
  }

  CopyStmt parse_copy() {
    expect_kw("COPY");
    CopyStmt c;
    if (eat_op("(")) {
      c.query = parse_query();
      expect_op(")");
    } else {
      c.table = parse_object_name();
      if (peek().is_op("(")) c.columns = parse_paren_ident_list();
    }
    if (eat_kw("TO")) {
      c.to = true;
    } else if (eat_kw("FROM")) {
      c.to = false;
    } else {
      expected("TO or FROM", peek());
    }
    if (peek().kind != TokenKind::String) expected("a string literal", peek());
    c.target = next().text;
    for (;;) {
      if (eat_kws({"STORED", "AS"})) {
        c.stored_as = parse_ident();
      } else if (eat_kws({"PARTITIONED", "BY"})) {
        c.partitioned_by = parse_paren_ident_list();
      } else if (eat_kw("OPTIONS")) {
        c.options = parse_options_list();
        c.with_keyword = false;
      } else if (is_kw("WITH") && peek(1).is_op("(")) {
        next();
        c.options = parse_options_list();
        c.with_keyword = true;
      } else {
        break;
      }
    }
    return c;
  }

  // ---- queries -------------------------------------------------------------
  Query parse_query() {
    if (stack_nearly_full()) return on_new_stack([&] { return parse_query(); }, stack_error);
    Guard g(*this);
    Query q;
    Location start = start_loc();
    if (is_kw("WITH")) {
      With w;
      Location ws = start_loc();
      next();
      w.recursive = eat_kw("RECURSIVE");
      do {
        Cte c;
        Location cs = start_loc();
        c.alias.name = parse_ident();
        if (peek().is_op("(")) c.alias.columns = parse_paren_ident_list();
        expect_kw("AS");
        if (eat_kws({"NOT", "MATERIALIZED"})) {
          c.materialized = false;
        } else if (eat_kw("MATERIALIZED")) {
          c.materialized = true;
        }
        expect_op("(");
        c.query = parse_query();
        expect_op(")");
        c.span = span_from(cs);
        w.ctes.push_back(std::move(c));
      } while (eat_op(","));
      w.span = span_from(ws);
      q.with = std::move(w);
    }
    q.body = parse_set_expr(0);
    if (eat_kws({"ORDER", "BY"})) q.order_by = parse_order_by_list();
    for (;;) {
      if (eat_kw("LIMIT")) {
        if (q.limit || q.limit_all) expected("end of statement", toks_[i_ - 1]);
        if (eat_kw("ALL")) {
          q.limit_all = true;
        } else {
          q.limit = parse_expr();
        }
      } else if (is_kw("OFFSET")) {
        if (q.offset) expected("end of statement", peek());
        next();
        Offset o;
        o.value = parse_expr();
        if (eat_kw("ROWS")) {
          o.rows = "ROWS";
        } else if (eat_kw("ROW")) {
          o.rows = "ROW";
        }
        q.offset = std::move(o);
      } else if (is_kw("FETCH")) {
        if (q.fetch) expected("end of statement", peek());
        next();
        Fetch f;
        if (!eat_kw("FIRST") && !eat_kw("NEXT")) expected("FIRST or NEXT", peek());
        if (!is_kw("ROW") && !is_kw("ROWS")) {
          f.quantity = parse_subexpr(kCmpPrec);
          f.percent = eat_kw("PERCENT");
        }
        if (!eat_kw("ROWS") && !eat_kw("ROW")) expected("ROW or ROWS", peek());
        if (eat_kws({"WITH", "TIES"})) {
          f.with_ties = true;
        } else {
          expect_kw("ONLY");
        }
        q.fetch = std::move(f);
      } else if (is_kw("FOR") && (is_kw("UPDATE", 1) || is_kw("SHARE", 1) || is_kw("NO", 1) || is_kw("KEY", 1))) {
        next();
        LockClause l;
        if (eat_kw("UPDATE")) {
          l.strength = "UPDATE";
        } else if (eat_kw("SHARE")) {
          l.strength = "SHARE";
        } else if (eat_kws({"NO", "KEY", "UPDATE"})) {
          l.strength = "NO KEY UPDATE";
        } else if (eat_kws({"KEY", "SHARE"})) {
          l.strength = "KEY SHARE";
        } else {
          expected("UPDATE or SHARE", peek());
        }
        if (eat_kw("OF")) {
          do {
            l.of.push_back(parse_object_name());
          } while (eat_op(","));
        }
        if (eat_kw("NOWAIT")) {
          l.wait = "NOWAIT";
        } else if (eat_kws({"SKIP", "LOCKED"})) {
          l.wait = "SKIP LOCKED";
        }
        q.locks.push_back(std::move(l));
      } else {
        break;
      }
    }
    q.span = span_from(start);
    return q;
  }

  static int set_op_prec(const Token& t) {
    if (t.is_keyword("UNION") || t.is_keyword("EXCEPT")) return 10;
    if (t.is_keyword("INTERSECT")) return 20;
    return 0;
  }

  SetExpr parse_set_expr(int min_prec) {
    Location start = start_loc();
    SetExpr left = parse_set_primary();
    size_t chain = 0;
    for (;;) {
      int prec = set_op_prec(peek());
      if (prec == 0 || prec <= min_prec) break;
      // The planner unites a chain of UNIONs without recursion; EXCEPT and INTERSECT
      // nest the tree and count against the limit.
      if (!peek().is_keyword("UNION") && depth_ + ++chain > limit_) recursion_error();
      SetOperation op;
      const Token& t = next();
      op.op = t.is_keyword("UNION") ? SetOperator::Union
              : t.is_keyword("EXCEPT") ? SetOperator::Except
                                       : SetOperator::Intersect;
      if (eat_kw("ALL")) {
        op.quantifier = SetQuantifier::All;
      } else if (eat_kw("DISTINCT")) {
        op.quantifier = SetQuantifier::Distinct;
      }
      op.left = std::move(left);
      // The right side takes only tighter operators, so a chain of equal ones
      // grows to the left in this loop instead of recursing.
      {
        Guard g(*this);
        auto right = [&] { return parse_set_expr(prec); };
        op.right = stack_nearly_full() ? on_new_stack(right, stack_error) : right();
      }
      left = SetExpr(std::move(op), span_from(start));
    }
    return left;
  }

  SetExpr parse_set_primary() {
    Location start = start_loc();
    if (is_kw("SELECT")) {
      Select s = parse_select();
      return SetExpr(std::move(s), span_from(start));
    }
    if (is_kw("VALUES")) {
      Values v = parse_values();
      return SetExpr(std::move(v), span_from(start));
    }
    if (peek().is_op("(")) {
      next();
      Query q = parse_query();
      expect_op(")");
      return SetExpr(Box<Query>(std::move(q)), span_from(start));
    }
    expected("SELECT, VALUES, or a subquery in the query body", peek());
  }

  Values parse_values() {
    Location start = start_loc();
    expect_kw("VALUES");
    Values v;
    v.explicit_row = is_kw("ROW");
    do {
      if (v.explicit_row) expect_kw("ROW");
      expect_op("(");
      std::vector<Expr> row;
      if (!peek().is_op(")")) {
        do {
          row.push_back(parse_expr());
        } while (eat_op(","));
      }
      expect_op(")");
      v.rows.push_back(std::move(row));
    } while (eat_op(","));
    v.span = span_from(start);
    return v;
  }

  Select parse_select() {
    Location start = start_loc();
    expect_kw("SELECT");
    Select s;
    if (eat_kw("ALL")) {
      s.distinct = Select::Distinct::All;
    } else if (eat_kw("DISTINCT")) {
      s.distinct = Select::Distinct::Distinct;
      if (eat_kw("ON")) {
        s.distinct = Select::Distinct::On;
        expect_op("(");
        do {
          s.distinct_on.push_back(parse_expr());
        } while (eat_op(","));
        expect_op(")");
      }
    }
    s.projection = parse_projection();
    if (eat_kw("FROM")) s.from = parse_from_list();
    if (eat_kw("WHERE")) s.selection = parse_expr();
    if (eat_kws({"GROUP", "BY"})) {
      if (is_kw("ALL") && !peek(1).is_op("(")) {
        next();
        s.group_by_all = true;
      } else {
        do {
          s.group_by.push_back(parse_group_by_item());
        } while (eat_op(","));
        drop_redundant_empty_groupings(s.group_by);
      }
    }
    if (eat_kw("HAVING")) s.having = parse_expr();
    bool seen_window = false;
    bool seen_qualify = false;
    for (;;) {
      if (!seen_window && eat_kw("WINDOW")) {
        seen_window = true;
        do {
          NamedWindow w;
          w.name = parse_ident();
          expect_kw("AS");
          expect_op("(");
          w.spec = parse_window_spec();
          expect_op(")");
          s.named_windows.push_back(std::move(w));
        } while (eat_op(","));
      } else if (!seen_qualify && eat_kw("QUALIFY")) {
        seen_qualify = true;
        s.qualify = parse_expr();
      } else {
        break;
      }
    }
    s.span = span_from(start);
    return s;
  }

  static bool is_empty_grouping(const Expr& e) {
    const auto* gs = e.as<GroupingSets>();
    return gs && gs->kind == GroupingSets::Kind::GroupingSets && gs->sets.size() == 1 && gs->sets[0].empty();
  }

  // GROUP BY items combine as a cross product of their grouping sets, where the
  // empty grouping () contributes nothing: GROUP BY a, () is GROUP BY a. Only a
  // list of nothing but () keeps one, the single group over all rows.
  static void drop_redundant_empty_groupings(std::vector<Expr>& items) {
    bool all_empty = std::all_of(items.begin(), items.end(), [](const Expr& e) { return is_empty_grouping(e); });
    if (all_empty) {
      items.resize(std::min<size_t>(items.size(), 1));
      return;
    }
    std::erase_if(items, [](const Expr& e) { return is_empty_grouping(e); });
  }

  Expr parse_group_by_item() {
    Location start = start_loc();
    GroupingSets gs;
    if (peek().is_op("(") && peek(1).is_op(")")) {
      // (): the empty grouping set, one group over all rows (one row even without
      // any input).
      next();
      next();
      gs.kind = GroupingSets::Kind::GroupingSets;
      gs.sets.emplace_back();
      return Expr(std::move(gs), span_from(start));
    }
    if (is_kw("ROLLUP") && peek(1).is_op("(")) {
      gs.kind = GroupingSets::Kind::Rollup;
    } else if (is_kw("CUBE") && peek(1).is_op("(")) {
      gs.kind = GroupingSets::Kind::Cube;
    } else if (is_kw("GROUPING") && is_kw("SETS", 1)) {
      gs.kind = GroupingSets::Kind::GroupingSets;
      next();
    } else {
      return parse_expr();
    }
    next();
    expect_op("(");
    do {
      std::vector<Expr> set;
      if (peek().is_op("(")) {
        next();
        if (!peek().is_op(")")) {
          do {
            set.push_back(parse_expr());
          } while (eat_op(","));
        }
        expect_op(")");
      } else {
        set.push_back(parse_expr());
      }
      gs.sets.push_back(std::move(set));
    } while (eat_op(","));
    expect_op(")");
    return Expr(std::move(gs), span_from(start));
  }

  // Is the text at the cursor a qualified wildcard a.b.*? Returns the number of
  // name tokens when it is.
  size_t qualified_wildcard_length() const {
    size_t k = 0;
    while (peek(k).kind == TokenKind::Word && peek(k + 1).is_op(".")) {
      if (peek(k + 2).is_op("*")) return k + 1;
      k += 2;
    }
    return 0;
  }

  std::vector<SelectItem> parse_projection() {
    std::vector<SelectItem> out;
    do {
      SelectItem item;
      Location start = start_loc();
      if (peek().is_op("*")) {
        next();
        item.kind = SelectItem::Kind::Wildcard;
        parse_wildcard_options(item);
      } else if (qualified_wildcard_length() > 0) {
        item.kind = SelectItem::Kind::QualifiedWildcard;
        item.qualifier = parse_object_name();
        expect_op(".");
        expect_op("*");
        parse_wildcard_options(item);
      } else {
        item.kind = SelectItem::Kind::Expr;
        item.expr = parse_expr();
        item.alias = parse_optional_alias();
      }
      item.span = span_from(start);
      out.push_back(std::move(item));
    } while (eat_op(","));
    return out;
  }

  void parse_wildcard_options(SelectItem& item) {
    if (eat_kw("EXCLUDE")) {
      if (peek().is_op("(")) {
        item.exclude = parse_paren_ident_list();
      } else {
        item.exclude.push_back(parse_ident());
      }
    }
    if (is_kw("EXCEPT") && peek(1).is_op("(") && !starts_query(2)) {
      next();
      item.except = parse_paren_ident_list();
    }
  }

  std::vector<TableWithJoins> parse_from_list() {
    std::vector<TableWithJoins> out;
    do {
      out.push_back(parse_table_with_joins());
    } while (eat_op(","));
    return out;
  }

  TableWithJoins parse_table_with_joins() {
    TableWithJoins t;
    Location start = start_loc();
    t.relation = parse_table_factor();
    for (;;) {
      Location js = start_loc();
      Join j;
      if (is_kw("CROSS") && is_kw("JOIN", 1)) {
        i_ += 2;
        j.kind = JoinKind::Cross;
        j.relation = parse_table_factor();
      } else if (is_kw("CROSS") && is_kw("APPLY", 1)) {
        i_ += 2;
        j.kind = JoinKind::CrossApply;
        j.relation = parse_table_factor();
      } else if (is_kw("OUTER") && is_kw("APPLY", 1)) {
        i_ += 2;
        j.kind = JoinKind::OuterApply;
        j.relation = parse_table_factor();
      } else {
        size_t save = i_;
        j.natural = eat_kw("NATURAL");
        if (eat_kw("JOIN")) {
          j.kind = JoinKind::Inner;
        } else if (eat_kw("INNER")) {
          expect_kw("JOIN");
          j.kind = JoinKind::Inner;
        } else if (is_kw("LEFT") || is_kw("RIGHT")) {
          bool left = upper(next().text) == "LEFT";
          if (eat_kw("SEMI")) {
            j.kind = left ? JoinKind::LeftSemi : JoinKind::RightSemi;
          } else if (eat_kw("ANTI")) {
            j.kind = left ? JoinKind::LeftAnti : JoinKind::RightAnti;
          } else {
            eat_kw("OUTER");
            j.kind = left ? JoinKind::LeftOuter : JoinKind::RightOuter;
          }
          expect_kw("JOIN");
        } else if (eat_kw("FULL")) {
          eat_kw("OUTER");
          expect_kw("JOIN");
          j.kind = JoinKind::FullOuter;
        } else if (eat_kw("SEMI")) {
          expect_kw("JOIN");
          j.kind = JoinKind::LeftSemi;
        } else if (eat_kw("ANTI")) {
          expect_kw("JOIN");
          j.kind = JoinKind::LeftAnti;
        } else {
          if (j.natural) expected("a join type after NATURAL", peek());
          i_ = save;
          break;
        }
        j.relation = parse_table_factor();
        if (!j.natural) {
          if (eat_kw("ON")) {
            j.on = parse_expr();
          } else if (eat_kw("USING")) {
            j.using_ = parse_paren_ident_list();
          } else {
            expected("ON, or USING after JOIN", peek());
          }
        }
      }
      j.span = span_from(js);
      t.joins.push_back(std::move(j));
    }
    t.span = span_from(start);
    return t;
  }

  TableFactor parse_table_factor() {
    if (stack_nearly_full()) return on_new_stack([&] { return parse_table_factor(); }, stack_error);
    Guard g(*this);
    TableFactor f;
    Location start = start_loc();
    bool lateral = eat_kw("LATERAL");
    if (peek().is_op("(")) {
      bool derived = starts_query(1);
      if (!derived && peek(1).is_op("(")) {
        // ((SELECT ...) UNION ...) is a derived table, ((a JOIN b)) a nested join:
        // try the query first and fall back.
        size_t save = i_;
        try {
          next();
          Query q = parse_query();
          expect_op(")");
          f.kind = TableFactor::Kind::Derived;
          f.lateral = lateral;
          f.subquery = std::move(q);
          f.alias = parse_optional_table_alias();
          f.span = span_from(start);
          return f;
        } catch (const base::Error& e) {
          // Anything but a syntax error (the recursion limit) is final.
          const ParserError* pe = e.find<ParserError>();
          if (pe == nullptr || pe->kind() != ParserError::Kind::Parser) throw;
          i_ = save;
        }
      }
      next();
      if (derived) {
        f.kind = TableFactor::Kind::Derived;
        f.lateral = lateral;
        f.subquery = parse_query();
        expect_op(")");
      } else {
        if (lateral) expected("SELECT, VALUES, or a subquery in the query body", peek());
        f.kind = TableFactor::Kind::NestedJoin;
        f.nested = parse_table_with_joins();
        expect_op(")");
      }
      f.alias = parse_optional_table_alias();
      f.span = span_from(start);
      return f;
    }
    if (is_kw("ONLY") && peek(1).kind == TokenKind::Word && !lateral) {
      next();
      f.only = true;
      f.name = parse_object_name();
      f.alias = parse_optional_table_alias();
      f.span = span_from(start);
      return f;
    }
    f.name = parse_object_name();
    if (peek().is_op("(")) {
      f.kind = TableFactor::Kind::Function;
      f.lateral = lateral;
      f.args = parse_function_args_only();
      f.with_ordinality = eat_kws({"WITH", "ORDINALITY"});
    } else {
      if (lateral) expected("(", peek());
      f.kind = TableFactor::Kind::Table;
    }
    f.alias = parse_optional_table_alias();
    f.span = span_from(start);
    return f;
  }

  std::vector<OrderByExpr> parse_order_by_list() {
    std::vector<OrderByExpr> out;
    do {
      OrderByExpr o;
      o.expr = parse_expr();
      parse_order_suffix(o);
      out.push_back(std::move(o));
    } while (eat_op(","));
    return out;
  }
  void parse_order_suffix(OrderByExpr& o) {
    if (eat_kw("ASC")) {
      o.asc = true;
    } else if (eat_kw("DESC")) {
      o.asc = false;
    }
    if (eat_kws({"NULLS", "FIRST"})) {
      o.nulls_first = true;
    } else if (eat_kws({"NULLS", "LAST"})) {
      o.nulls_first = false;
    }
  }

  WindowSpec parse_window_spec() {
    WindowSpec w;
    if (peek().kind == TokenKind::Word && !is_kw("PARTITION") && !is_kw("ORDER") && !is_kw("ROWS") &&
        !is_kw("RANGE") && !is_kw("GROUPS")) {
      w.base = parse_ident();
    }
    if (eat_kws({"PARTITION", "BY"})) {
      do {
        w.partition_by.push_back(parse_expr());
      } while (eat_op(","));
    }
    if (eat_kws({"ORDER", "BY"})) w.order_by = parse_order_by_list();
    if (is_kw("ROWS") || is_kw("RANGE") || is_kw("GROUPS")) {
      WindowFrame fr;
      std::string u = upper(next().text);
      fr.units = u == "ROWS" ? WindowFrameUnits::Rows : u == "RANGE" ? WindowFrameUnits::Range : WindowFrameUnits::Groups;
      if (eat_kw("BETWEEN")) {
        fr.start = parse_frame_bound();
        expect_kw("AND");
        fr.end = parse_frame_bound();
      } else {
        fr.start = parse_frame_bound();
      }
      if (eat_kw("EXCLUDE")) {
        if (eat_kws({"CURRENT", "ROW"})) {
          fr.exclude = WindowFrameExclude::CurrentRow;
        } else if (eat_kw("GROUP")) {
          fr.exclude = WindowFrameExclude::Group;
        } else if (eat_kw("TIES")) {
          fr.exclude = WindowFrameExclude::Ties;
        } else if (eat_kws({"NO", "OTHERS"})) {
          fr.exclude = WindowFrameExclude::NoOthers;
        } else {
          expected("CURRENT ROW, GROUP, TIES or NO OTHERS", peek());
        }
      }
      w.frame = std::move(fr);
    }
    return w;
  }

  WindowFrameBound parse_frame_bound() {
    WindowFrameBound b;
    if (eat_kws({"CURRENT", "ROW"})) {
      b.kind = WindowFrameBound::Kind::CurrentRow;
      return b;
    }
    if (!eat_kw("UNBOUNDED")) b.offset = parse_subexpr(kLikePrec);
    if (eat_kw("PRECEDING")) {
      b.kind = WindowFrameBound::Kind::Preceding;
    } else if (eat_kw("FOLLOWING")) {
      b.kind = WindowFrameBound::Kind::Following;
    } else {
      expected("PRECEDING or FOLLOWING", peek());
    }
    return b;
  }

  // ---- data types ----------------------------------------------------------
  std::vector<std::string> parse_type_modifiers() {
    std::vector<std::string> out;
    if (!peek().is_op("(")) return out;
    next();
    do {
      const Token& t = peek();
      if (t.kind == TokenKind::Number || t.kind == TokenKind::Word) {
        out.push_back(t.kind == TokenKind::Word ? upper(t.text) : t.text);
        next();
      } else if (t.kind == TokenKind::String) {
        out.push_back(t.display());
        next();
      } else {
        expected("a type modifier", t);
      }
    } while (eat_op(","));
    expect_op(")");
    return out;
  }

  DataType parse_data_type() {
    if (stack_nearly_full()) return on_new_stack([&] { return parse_data_type(); }, stack_error);
    Guard g(*this);
    using K = DataType::Kind;
    DataType t;
    Location start = start_loc();
    const Token& w = peek();
    if (w.kind != TokenKind::Word) expected("a data type name", w);
    struct Simple {
      std::string_view word;
      K kind;
      bool modifiers;
      bool integer;
    };
    static constexpr Simple kSimple[] = {
        {"BOOLEAN", K::Boolean, false, false}, {"BOOL", K::Bool, false, false},
        {"TINYINT", K::TinyInt, true, true},   {"SMALLINT", K::SmallInt, true, true},
        {"INT", K::Int, true, true},           {"INTEGER", K::Integer, true, true},
        {"BIGINT", K::BigInt, true, true},     {"INT2", K::Int2, false, true},
        {"INT4", K::Int4, false, true},        {"INT8", K::Int8, false, true},
        {"INT64", K::Int64, false, true},      {"REAL", K::Real, false, false},
        {"FLOAT", K::Float, true, false},      {"FLOAT4", K::Float4, false, false},
        {"FLOAT8", K::Float8, false, false},   {"FLOAT64", K::Float64, false, false},
        {"DECIMAL", K::Decimal, true, false},  {"NUMERIC", K::Numeric, true, false},
        {"VARCHAR", K::Varchar, true, false},  {"TEXT", K::Text, false, false},
        {"STRING", K::String, false, false},   {"BINARY", K::Binary, true, false},
        {"VARBINARY", K::Varbinary, true, false}, {"BLOB", K::Blob, false, false},
        {"BYTEA", K::Bytea, false, false},     {"DATE", K::Date, false, false},
        {"DATETIME", K::Datetime, true, false}, {"INTERVAL", K::Interval, false, false},
        {"JSON", K::Json, false, false},       {"JSONB", K::Jsonb, false, false},
        {"UUID", K::Uuid, false, false},
    };
    bool matched = false;
    if (w.quote == QuoteStyle::None) {
      for (const Simple& s : kSimple) {
        if (w.is_keyword(s.word)) {
          next();
          t.kind = s.kind;
          if (s.modifiers) t.modifiers = parse_type_modifiers();
          if (s.integer) t.is_unsigned = eat_kw("UNSIGNED");
          matched = true;
          break;
        }
      }
      if (!matched) {
        if (w.is_keyword("DOUBLE")) {
          next();
          t.kind = eat_kw("PRECISION") ? K::DoublePrecision : K::Double;
          matched = true;
        } else if (w.is_keyword("CHAR") || w.is_keyword("CHARACTER")) {
          bool character = w.is_keyword("CHARACTER");
          next();
          if (eat_kw("VARYING")) {
            t.kind = character ? K::CharacterVarying : K::Varchar;
          } else {
            t.kind = character ? K::Character : K::Char;
          }
          t.modifiers = parse_type_modifiers();
          matched = true;
        } else if (w.is_keyword("TIME") || w.is_keyword("TIMESTAMP")) {
          t.kind = w.is_keyword("TIME") ? K::Time : K::Timestamp;
          next();
          t.modifiers = parse_type_modifiers();
          if (eat_kws({"WITH", "TIME", "ZONE"})) {
            t.time_zone = DataType::TimeZone::With;
          } else if (eat_kws({"WITHOUT", "TIME", "ZONE"})) {
            t.time_zone = DataType::TimeZone::Without;
          }
          matched = true;
        } else if (w.is_keyword("ARRAY") && peek(1).is_op("<")) {
          next();
          next();
          t.kind = K::Array;
          t.array_style = DataType::ArrayStyle::AngleBracket;
          t.element = parse_data_type();
          expect_close_angle();
          matched = true;
        } else if (w.is_keyword("STRUCT") && peek(1).is_op("<")) {
          next();
          next();
          t.kind = K::Struct;
          if (!peek().is_op(">")) {
            do {
              StructField f;
              f.name = parse_ident();
              eat_op(":");
              f.type = parse_data_type();
              t.fields.push_back(std::move(f));
            } while (eat_op(","));
          }
          expect_close_angle();
          matched = true;
        } else if (w.is_keyword("MAP") && peek(1).is_op("<")) {
          next();
          next();
          t.kind = K::Map;
          t.key = parse_data_type();
          expect_op(",");
          t.value = parse_data_type();
          expect_close_angle();
          matched = true;
        }
      }
    }
    if (!matched) {
      t.kind = K::Custom;
      t.custom_name = parse_object_name();
      t.modifiers = parse_type_modifiers();
    }
    t.span = span_from(start);
    // T[] and T[n] suffixes; each counts against the nesting limit since the
    // element types nest.
    size_t dims = 0;
    while (peek().is_op("[")) {
      if (depth_ + ++dims > limit_) recursion_error();
      next();
      DataType arr;
      arr.kind = K::Array;
      arr.array_style = DataType::ArrayStyle::SquareBracket;
      if (peek().kind == TokenKind::Number) arr.array_size = next().text;
      expect_op("]");
      arr.element = std::move(t);
      arr.span = span_from(start);
      t = std::move(arr);
    }
    return t;
  }

  // ---- expressions ---------------------------------------------------------
  Expr parse_expr() { return parse_subexpr(0); }

  // The binding strength of the operator at the cursor, 0 when none continues the
  // expression.
  int next_precedence() const {
    const Token& t = peek();
    if (t.kind == TokenKind::Word && t.quote == QuoteStyle::None) {
      if (t.is_keyword("OR")) return kOrPrec;
      if (t.is_keyword("XOR")) return kXorPrec;
      if (t.is_keyword("AND")) return kAndPrec;
      if (t.is_keyword("NOT")) {
        const Token& n = peek(1);
        if (n.is_keyword("IN") || n.is_keyword("BETWEEN") || n.is_keyword("LIKE") || n.is_keyword("ILIKE") ||
            n.is_keyword("SIMILAR"))
          return kLikePrec;
        return 0;
      }
      if (t.is_keyword("IS")) return kIsPrec;
      if (t.is_keyword("IN") || t.is_keyword("BETWEEN") || t.is_keyword("LIKE") || t.is_keyword("ILIKE") ||
          (t.is_keyword("SIMILAR") && peek(1).is_keyword("TO")))
        return kLikePrec;
      if (t.is_keyword("DIV")) return kMulPrec;
      if (t.is_keyword("AT") && peek(1).is_keyword("TIME") && peek(2).is_keyword("ZONE")) return kAtTzPrec;
      if (t.is_keyword("COLLATE")) return kCollatePrec;
      return 0;
    }
    if (t.is_op("::") || t.is_op("[")) return kPostfixPrec;
    if (t.is_op(".") && peek(1).kind == TokenKind::Word) return kPostfixPrec;
    if (operator_function(t) != nullptr) return kFunctionOpPrec;
    if (const OpInfo* o = find_binary_op(t)) return o->prec;
    return 0;
  }

  // The function an operator token stands for, when the options name one.
  const std::string* operator_function(const Token& t) const {
    if (t.kind != TokenKind::Operator) return nullptr;
    for (const auto& [op, function] : options_->operator_functions) {
      if (op == t.text) return &function;
    }
    return nullptr;
  }

  bool erased_cast(const DataType& dt) const {
    if (dt.kind != DataType::Kind::Custom || dt.custom_name.parts.size() != 1) return false;
    const Ident& name = dt.custom_name.parts[0];
    if (name.quote != QuoteStyle::None) return false;
    for (const auto& erased : options_->erased_cast_types) {
      if (erased.size() == name.value.size() &&
          std::equal(erased.begin(), erased.end(), name.value.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }

  Expr parse_subexpr(int min_prec) {
    if (stack_nearly_full()) return on_new_stack([&] { return parse_subexpr(min_prec); }, stack_error);
    Guard g(*this);
    Location start = start_loc();
    Expr left = parse_prefix();
    size_t chain = 0;
    for (;;) {
      int prec = next_precedence();
      if (prec == 0 || prec <= min_prec) break;
      const Token& t = peek();
      // AND and OR chain to the left in this loop without limit: the printer and
      // destructor walk such chains iteratively and the planner makes them balanced
      // trees. Every other operator deepens the tree and counts against the limit.
      bool and_or =
          t.kind == TokenKind::Word && t.quote == QuoteStyle::None && (t.is_keyword("AND") || t.is_keyword("OR"));
      if (!and_or && depth_ + ++chain > limit_) recursion_error();
      left = parse_infix(std::move(left), prec, start);
    }
    return left;
  }

  Expr parse_infix(Expr left, int prec, Location start) {
    const Token& t = peek();
    if (t.kind == TokenKind::Word && t.quote == QuoteStyle::None) {
      if (t.is_keyword("AND") || t.is_keyword("OR") || t.is_keyword("XOR") || t.is_keyword("DIV")) {
        BinaryOperator op = t.is_keyword("AND")  ? BinaryOperator::And
                            : t.is_keyword("OR") ? BinaryOperator::Or
                            : t.is_keyword("XOR") ? BinaryOperator::Xor
                                                  : BinaryOperator::IntegerDivide;
        next();
        Expr right = parse_subexpr(prec);
        return Expr(BinaryOp{std::move(left), op, std::move(right)}, span_from(start));
      }
      if (t.is_keyword("IS")) {
        next();
        bool negated = eat_kw("NOT");
        if (eat_kw("NULL")) return Expr(IsCheck{std::move(left), IsCheck::What::Null, negated}, span_from(start));
        if (eat_kw("TRUE")) return Expr(IsCheck{std::move(left), IsCheck::What::True, negated}, span_from(start));
        if (eat_kw("FALSE")) return Expr(IsCheck{std::move(left), IsCheck::What::False, negated}, span_from(start));
        if (eat_kw("UNKNOWN")) return Expr(IsCheck{std::move(left), IsCheck::What::Unknown, negated}, span_from(start));
        if (eat_kws({"DISTINCT", "FROM"})) {
          Expr right = parse_subexpr(kCmpPrec);
          return Expr(IsDistinctFrom{std::move(left), std::move(right), negated}, span_from(start));
        }
        expected("[NOT] NULL, TRUE, FALSE, UNKNOWN or [NOT] DISTINCT FROM after IS", peek());
      }
      bool negated = eat_kw("NOT");
      if (eat_kw("IN")) {
        expect_op("(");
        if (starts_query()) {
          Query q = parse_query();
          expect_op(")");
          return Expr(InSubquery{std::move(left), std::move(q), negated}, span_from(start));
        }
        InList in;
        in.expr = std::move(left);
        in.negated = negated;
        if (!peek().is_op(")")) {
          do {
            in.list.push_back(parse_expr());
          } while (eat_op(","));
        }
        expect_op(")");
        return Expr(std::move(in), span_from(start));
      }
      if (eat_kw("BETWEEN")) {
        Expr low = parse_subexpr(kLikePrec);
        expect_kw("AND");
        Expr high = parse_subexpr(kLikePrec);
        return Expr(Between{std::move(left), std::move(low), std::move(high), negated}, span_from(start));
      }
      Like::Kind lk;
      if (eat_kw("LIKE")) {
        lk = Like::Kind::Like;
      } else if (eat_kw("ILIKE")) {
        lk = Like::Kind::ILike;
      } else if (eat_kws({"SIMILAR", "TO"})) {
        lk = Like::Kind::SimilarTo;
      } else if (negated) {
        expected("IN, BETWEEN, LIKE, ILIKE or SIMILAR TO after NOT", peek());
      } else if (eat_kws({"AT", "TIME", "ZONE"})) {
        Expr tz = parse_subexpr(kAtTzPrec);
        return Expr(AtTimeZone{std::move(left), std::move(tz)}, span_from(start));
      } else if (eat_kw("COLLATE")) {
        ObjectName c = parse_object_name();
        return Expr(Collate{std::move(left), std::move(c)}, span_from(start));
      } else {
        expected("an operator", peek());
      }
      Like l;
      l.kind = lk;
      l.negated = negated;
      l.expr = std::move(left);
      l.pattern = parse_subexpr(kLikePrec);
      if (eat_kw("ESCAPE")) l.escape = parse_subexpr(kLikePrec);
      return Expr(std::move(l), span_from(start));
    }
    if (t.is_op("::")) {
      next();
      DataType dt = parse_data_type();
      if (erased_cast(dt)) return left;
      return Expr(Cast{Cast::Kind::DoubleColon, std::move(left), std::move(dt)}, span_from(start));
    }
    if (t.is_op("[")) {
      next();
      Subscript s;
      s.expr = std::move(left);
      if (!peek().is_op(":")) s.index = parse_expr();
      if (eat_op(":")) {
        s.is_slice = true;
        if (!peek().is_op("]") && !peek().is_op(":")) s.upper = parse_expr();
        if (eat_op(":")) s.stride = parse_expr();
      }
      expect_op("]");
      return Expr(std::move(s), span_from(start));
    }
    if (t.is_op(".")) {
      next();
      Ident f = parse_ident();
      return Expr(FieldAccess{std::move(left), std::move(f)}, span_from(start));
    }
    if (const std::string* function = operator_function(t)) {
      next();
      Expr right = parse_subexpr(prec);
      Function f;
      f.name.parts.emplace_back(*function);
      for (Expr* operand : {&left, &right}) {
        FunctionArg arg;
        arg.expr = std::move(*operand);
        f.args.push_back(std::move(arg));
      }
      return Expr(std::move(f), span_from(start));
    }
    const OpInfo* o = find_binary_op(t);
    next();
    if (prec == kCmpPrec && (is_kw("ANY") || is_kw("ALL") || is_kw("SOME")) && peek(1).is_op("(")) {
      bool all = is_kw("ALL");
      next();
      next();
      Expr right;
      Location rs = start_loc();
      if (starts_query()) {
        Query q = parse_query();
        right = Expr(Subquery{std::move(q)}, span_from(rs));
      } else {
        right = parse_expr();
      }
      expect_op(")");
      return Expr(AnyAllOp{std::move(left), o->op, all, std::move(right)}, span_from(start));
    }
    Expr right = parse_subexpr(prec);
    return Expr(BinaryOp{std::move(left), o->op, std::move(right)}, span_from(start));
  }

  Literal literal_from(const Token& t) {
    Literal l;
    switch (t.kind) {
      case TokenKind::Number: l.value.kind = Value::Kind::Number; break;
      case TokenKind::String: l.value.kind = Value::Kind::String; break;
      case TokenKind::EscapedString: l.value.kind = Value::Kind::EscapedString; break;
      case TokenKind::NationalString: l.value.kind = Value::Kind::NationalString; break;
      case TokenKind::HexString: l.value.kind = Value::Kind::HexString; break;
      case TokenKind::BitString: l.value.kind = Value::Kind::BitString; break;
      case TokenKind::DollarQuotedString: l.value.kind = Value::Kind::DollarQuotedString; break;
      case TokenKind::Placeholder: l.value.kind = Value::Kind::Placeholder; break;
      default: break;
    }
    l.value.value = t.text;
    l.value.tag = t.tag;
    return l;
  }

  bool is_string_token(const Token& t) const {
    return t.kind == TokenKind::String || t.kind == TokenKind::EscapedString ||
           t.kind == TokenKind::NationalString || t.kind == TokenKind::DollarQuotedString;
  }

  Expr parse_prefix() {
    Location start = start_loc();
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number:
      case TokenKind::String:
      case TokenKind::EscapedString:
      case TokenKind::NationalString:
      case TokenKind::HexString:
      case TokenKind::BitString:
      case TokenKind::DollarQuotedString:
      case TokenKind::Placeholder: {
        Literal l = literal_from(next());
        return Expr(std::move(l), span_from(start));
      }
      case TokenKind::Eof: expected("an expression", t);
      case TokenKind::Operator: return parse_prefix_operator(start);
      case TokenKind::Word: break;
    }
    if (t.quote != QuoteStyle::None) return parse_name_expr(start);
    if (t.is_keyword("NOT")) {
      next();
      if (is_kw("EXISTS") && peek(1).is_op("(")) {
        next();
        next();
        Query q = parse_query();
        expect_op(")");
        return Expr(Exists{std::move(q), true}, span_from(start));
      }
      Expr e = parse_subexpr(kNotPrec);
      return Expr(UnaryOp{UnaryOperator::Not, std::move(e)}, span_from(start));
    }
    if (t.is_keyword("EXISTS") && peek(1).is_op("(")) {
      next();
      next();
      Query q = parse_query();
      expect_op(")");
      return Expr(Exists{std::move(q), false}, span_from(start));
    }
    if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
      Literal l;
      l.value.kind = Value::Kind::Boolean;
      l.value.value = t.is_keyword("TRUE") ? "true" : "false";
      next();
      return Expr(std::move(l), span_from(start));
    }
    if (t.is_keyword("NULL")) {
      next();
      Literal l;
      l.value.kind = Value::Kind::Null;
      return Expr(std::move(l), span_from(start));
    }
    if (t.is_keyword("DEFAULT")) {
      next();
      return Expr(DefaultKeyword{}, span_from(start));
    }
    if (t.is_keyword("CASE")) return parse_case(start);
    if ((t.is_keyword("CAST") || t.is_keyword("TRY_CAST")) && peek(1).is_op("(")) {
      Cast::Kind kind = t.is_keyword("CAST") ? Cast::Kind::Cast : Cast::Kind::TryCast;
      next();
      next();
      Expr e = parse_expr();
      expect_kw("AS");
      DataType dt = parse_data_type();
      expect_op(")");
      return Expr(Cast{kind, std::move(e), std::move(dt)}, span_from(start));
    }
    if (t.is_keyword("EXTRACT") && peek(1).is_op("(")) {
      next();
      next();
      Extract x;
      const Token& f = peek();
      if (f.kind == TokenKind::Word) {
        x.field = f.quote == QuoteStyle::None ? upper(f.text) : f.text;
      } else if (f.kind == TokenKind::String) {
        x.field = f.display();
      } else {
        expected("date/time field", f);
      }
      next();
      expect_kw("FROM");
      x.expr = parse_expr();
      expect_op(")");
      return Expr(std::move(x), span_from(start));
    }
    if (t.is_keyword("SUBSTRING") && peek(1).is_op("(")) return parse_substring(start);
    if (t.is_keyword("TRIM") && peek(1).is_op("(")) return parse_trim(start);
    if (t.is_keyword("POSITION") && peek(1).is_op("(")) {
      size_t save = i_;
      next();
      next();
      Expr needle = parse_subexpr(kLikePrec);
      if (eat_kw("IN")) {
        Expr hay = parse_expr();
        expect_op(")");
        return Expr(Position{std::move(needle), std::move(hay)}, span_from(start));
      }
      i_ = save;
      return parse_name_expr(start);
    }
    if (t.is_keyword("INTERVAL")) {
      next();
      Interval iv;
      iv.value = parse_prefix();
      if (word_in(peek(), kIntervalFields)) {
        iv.leading_field = upper(next().text);
        if (is_kw("TO") && word_in(peek(1), kIntervalFields)) {
          next();
          iv.last_field = upper(next().text);
        }
      }
      return Expr(std::move(iv), span_from(start));
    }
    if (t.is_keyword("ARRAY")) {
      if (peek(1).is_op("[")) {
        next();
        return parse_array(start, true);
      }
      if (peek(1).is_op("(") && starts_query(2)) {
        next();
        next();
        Query q = parse_query();
        expect_op(")");
        return Expr(ArraySubquery{std::move(q)}, span_from(start));
      }
    }
    if (word_in(t, kNoParenFunctions) && !peek(1).is_op("(")) {
      Function f;
      f.name.parts.push_back(ident_from(next()));
      f.name.span = span_from(start);
      f.no_parens = true;
      return Expr(std::move(f), span_from(start));
    }
    if (word_in(t, kTypedLiteralWords) && !peek(1).is_op("(") && !peek(1).is_op(".")) {
      size_t save = i_;
      try {
        DataType dt = parse_data_type();
        if (is_string_token(peek())) {
          Literal l = literal_from(next());
          return Expr(TypedString{std::move(dt), std::move(l.value)}, span_from(start));
        }
      } catch (const base::Error& e) {
        const ParserError* pe = e.find<ParserError>();
        if (pe == nullptr || pe->kind() != ParserError::Kind::Parser) throw;
      }
      i_ = save;
    }
    if (word_in(t, kReservedForExpr)) expected("an expression", t);
    return parse_name_expr(start);
  }

  Expr parse_prefix_operator(Location start) {
    const Token& t = peek();
    if (t.is_op("(")) {
      next();
      if (starts_query()) {
        Query q = parse_query();
        expect_op(")");
        return Expr(Subquery{std::move(q)}, span_from(start));
      }
      Expr e = parse_expr();
      if (eat_op(",")) {
        Tuple tu;
        tu.items.push_back(std::move(e));
        do {
          tu.items.push_back(parse_expr());
        } while (eat_op(","));
        expect_op(")");
        return Expr(std::move(tu), span_from(start));
      }
      expect_op(")");
      return Expr(Nested{std::move(e)}, span_from(start));
    }
    if (t.is_op("[")) return parse_array(start, false);
    if (t.is_op("-") || t.is_op("+") || t.is_op("~")) {
      UnaryOperator op = t.is_op("-") ? UnaryOperator::Minus : t.is_op("+") ? UnaryOperator::Plus : UnaryOperator::BitwiseNot;
      next();
      Expr e = parse_subexpr(kUnaryPrec);
      return Expr(UnaryOp{op, std::move(e)}, span_from(start));
    }
    expected("an expression", t);
  }

  Expr parse_array(Location start, bool named) {
    expect_op("[");
    Array a;
    a.named = named;
    if (!peek().is_op("]")) {
      do {
        a.items.push_back(parse_expr());
      } while (eat_op(","));
    }
    expect_op("]");
    return Expr(std::move(a), span_from(start));
  }

  Expr parse_case(Location start) {
    expect_kw("CASE");
    Case c;
    if (!is_kw("WHEN")) c.operand = parse_expr();
    if (!is_kw("WHEN")) expected("WHEN", peek());
    while (eat_kw("WHEN")) {
      CaseWhen w;
      w.condition = parse_expr();
      expect_kw("THEN");
      w.result = parse_expr();
      c.whens.push_back(std::move(w));
    }
    if (eat_kw("ELSE")) c.else_result = parse_expr();
    expect_kw("END");
    return Expr(std::move(c), span_from(start));
  }

  Expr parse_substring(Location start) {
    Ident name = ident_from(next());
    next();  // (
    Expr first = parse_expr();
    if (is_kw("FROM") || is_kw("FOR")) {
      Substring s;
      s.expr = std::move(first);
      if (eat_kw("FROM")) s.from = parse_expr();
      if (eat_kw("FOR")) s.for_ = parse_expr();
      expect_op(")");
      return Expr(std::move(s), span_from(start));
    }
    Function f;
    f.name.parts.push_back(std::move(name));
    FunctionArg a;
    a.expr = std::move(first);
    f.args.push_back(std::move(a));
    while (eat_op(",")) {
      FunctionArg b;
      b.expr = parse_expr();
      f.args.push_back(std::move(b));
    }
    expect_op(")");
    parse_function_suffix(f);
    return Expr(std::move(f), span_from(start));
  }

  Expr parse_trim(Location start) {
    Ident name = ident_from(next());
    next();  // (
    Trim tr;
    if (is_kw("BOTH") || is_kw("LEADING") || is_kw("TRAILING")) {
      tr.where = upper(next().text);
      if (!eat_kw("FROM")) {
        tr.what = parse_expr();
        expect_kw("FROM");
      }
      tr.expr = parse_expr();
      expect_op(")");
      return Expr(std::move(tr), span_from(start));
    }
    if (eat_kw("FROM")) {
      tr.expr = parse_expr();
      expect_op(")");
      return Expr(std::move(tr), span_from(start));
    }
    Expr first = parse_expr();
    if (eat_kw("FROM")) {
      tr.what = std::move(first);
      tr.expr = parse_expr();
      expect_op(")");
      return Expr(std::move(tr), span_from(start));
    }
    Function f;
    f.name.parts.push_back(std::move(name));
    FunctionArg a;
    a.expr = std::move(first);
    f.args.push_back(std::move(a));
    while (eat_op(",")) {
      FunctionArg b;
      b.expr = parse_expr();
      f.args.push_back(std::move(b));
    }
    expect_op(")");
    parse_function_suffix(f);
    return Expr(std::move(f), span_from(start));
  }

  // A name, a qualified name or a function call.
  Expr parse_name_expr(Location start) {
    std::vector<Ident> parts;
    parts.push_back(parse_ident());
    while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
      next();
      parts.push_back(parse_ident());
    }
    if (peek().is_op("(")) {
      Function f;
      f.name.parts = std::move(parts);
      f.name.span = span_from(start);
      parse_function_call_args(f);
      parse_function_suffix(f);
      return Expr(std::move(f), span_from(start));
    }
    if (parts.size() == 1) return Expr(Identifier{std::move(parts[0])}, span_from(start));
    return Expr(CompoundIdentifier{std::move(parts)}, span_from(start));
  }

  FunctionArg parse_function_arg() {
    FunctionArg a;
    if (peek().is_op("*")) {
      next();
      a.kind = FunctionArg::Kind::Wildcard;
      return a;
    }
    if (qualified_wildcard_length() > 0) {
      a.kind = FunctionArg::Kind::QualifiedWildcard;
      a.qualifier = parse_object_name();
      expect_op(".");
      expect_op("*");
      return a;
    }
    if (peek().kind == TokenKind::Word && (peek(1).is_op("=>") || peek(1).is_op(":="))) {
      a.name = parse_ident();
      a.name_operator = next().text;
    }
    a.expr = parse_expr();
    return a;
  }

  std::vector<FunctionArg> parse_function_args_only() {
    expect_op("(");
    std::vector<FunctionArg> out;
    if (eat_op(")")) return out;
    do {
      out.push_back(parse_function_arg());
    } while (eat_op(","));
    expect_op(")");
    return out;
  }

  void parse_function_call_args(Function& f) {
    expect_op("(");
    if (eat_op(")")) return;
    if (eat_kw("DISTINCT")) {
      f.distinct = true;
    } else if (is_kw("ALL") && !peek(1).is_op(")") && !peek(1).is_op(",")) {
      next();
    }
    do {
      f.args.push_back(parse_function_arg());
    } while (eat_op(","));
    if (eat_kws({"IGNORE", "NULLS"})) {
      f.null_treatment = "IGNORE NULLS";
    } else if (eat_kws({"RESPECT", "NULLS"})) {
      f.null_treatment = "RESPECT NULLS";
    }
    if (eat_kws({"ORDER", "BY"})) f.order_by = parse_order_by_list();
    expect_op(")");
  }

  void parse_function_suffix(Function& f) {
    if (eat_kws({"WITHIN", "GROUP"})) {
      expect_op("(");
      expect_kws({"ORDER", "BY"});
      f.within_group = parse_order_by_list();
      expect_op(")");
    }
    if (is_kw("FILTER") && peek(1).is_op("(")) {
      next();
      next();
      expect_kw("WHERE");
      f.filter = parse_expr();
      expect_op(")");
    }
    if (eat_kws({"IGNORE", "NULLS"})) {
      f.null_treatment = "IGNORE NULLS";
    } else if (eat_kws({"RESPECT", "NULLS"})) {
      f.null_treatment = "RESPECT NULLS";
    }
    if (eat_kw("OVER")) {
      if (eat_op("(")) {
        f.over = parse_window_spec();
        expect_op(")");
      } else {
        f.over_name = parse_ident();
      }
    }
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t depth_ = 0;
  size_t limit_;
  const ParserOptions* options_;
};

}  // namespace

std::vector<Statement> parse_sql(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_statements();
}

std::vector<Statement> parse_tokens(std::vector<Token> tokens, const ParserOptions& options) {
  return Parser(std::move(tokens), options).parse_statements();
}

ReadCounts read_counts() { return detail::mutable_read_counts(); }

Statement parse_statement(std::string_view sql, const ParserOptions& options) {
  std::vector<Statement> all = parse_sql(sql, options);
  if (all.size() != 1) {
    throw_parser_error(ParserError::Kind::Parser,
                       fmt::format("Expected: exactly one statement, found: {} statements", all.size()));
  }
  return std::move(all[0]);
}

Expr parse_expression(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_expr();
}

DataType parse_data_type(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_data_type();
}

ObjectName parse_object_name(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_object_name();
}

}  // namespace engine::sql
