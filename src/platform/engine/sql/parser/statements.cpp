// Statements: DML (INSERT, UPDATE, DELETE, MERGE, TRUNCATE), DDL (CREATE TABLE, VIEW,
// SCHEMA, DATABASE and INDEX, DROP, ALTER TABLE), EXPLAIN, DESCRIBE, SHOW, SET, COPY
// and the maintenance statements.

#include "platform/engine/sql/parser/parser.h"

#include "platform/engine/sql/stack.h"

namespace engine::sql::parsing {

std::vector<Statement> Parser::parse_statements() {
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

Statement Parser::parse_statement() {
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

std::vector<SelectItem> Parser::parse_returning() {
  std::vector<SelectItem> out;
  if (eat_kw("RETURNING")) out = parse_projection();
  return out;
}

InsertStmt Parser::parse_insert() {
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

std::vector<Assignment> Parser::parse_assignments() {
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

UpdateStmt Parser::parse_update() {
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

DeleteStmt Parser::parse_delete() {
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

MergeStmt Parser::parse_merge() {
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

TruncateStmt Parser::parse_truncate() {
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

Statement::Node Parser::parse_create() {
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

std::vector<SqlOption> Parser::parse_options_list() {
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

CreateTableStmt Parser::parse_create_table(bool or_replace, bool temporary) {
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

bool Parser::is_table_constraint_start() const {
  return is_kw("CONSTRAINT") || (is_kw("PRIMARY") && is_kw("KEY", 1)) || (is_kw("UNIQUE") && !peek(1).is_op(",")) ||
         (is_kw("FOREIGN") && is_kw("KEY", 1)) || (is_kw("CHECK") && peek(1).is_op("(")) ||
         ((is_kw("INDEX") || is_kw("KEY")) && (peek(1).is_op("(") || peek(2).is_op("("))) ||
         is_fulltext_or_spatial_start();
}

// FULLTEXT or SPATIAL followed by INDEX, KEY or a column list (a column of that
// name is followed by its type instead).
bool Parser::is_fulltext_or_spatial_start() const {
  return (is_kw("FULLTEXT") || is_kw("SPATIAL")) && (is_kw("INDEX", 1) || is_kw("KEY", 1) || peek(1).is_op("("));
}

TableConstraint Parser::parse_table_constraint() {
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

ColumnDef Parser::parse_column_def() {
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

CreateViewStmt Parser::parse_create_view(bool or_replace, bool temporary) {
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

CreateSchemaStmt Parser::parse_create_schema() {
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

CreateIndexStmt Parser::parse_create_index() {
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

DropStmt Parser::parse_drop() {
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

AlterTableStmt Parser::parse_alter() {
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

AlterTableOperation Parser::parse_alter_operation() {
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

bool Parser::peek_alter_op_after_comma() const {
  const Token& t = peek(1);
  return t.is_keyword("ADD") || t.is_keyword("DROP") || t.is_keyword("RENAME") || t.is_keyword("ALTER") ||
         t.is_keyword("SET") || t.is_keyword("EXECUTE");
}

ExplainStmt Parser::parse_explain() {
  expect_kw("EXPLAIN");
  ExplainStmt e;
  e.analyze = eat_kw("ANALYZE");
  e.verbose = eat_kw("VERBOSE");
  if (eat_kw("FORMAT")) e.format = parse_ident();
  e.statement = parse_statement();
  return e;
}

Statement::Node Parser::parse_show() {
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

SetVariableStmt Parser::parse_set() {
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

CopyStmt Parser::parse_copy() {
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

}  // namespace engine::sql::parsing
