// Statements as SQL: DML, DDL, EXPLAIN, SHOW, SET, COPY and maintenance.

#include "platform/engine/sql/printer/printer.h"

namespace engine::sql::printing {

// Writes the parentheses but no leading space; callers put a keyword with a trailing space in
// front. An empty list prints (), so callers for which the clause is optional check for that
// first.
void Printer::options(const std::vector<SqlOption>& opts) {
  w("(");
  list(opts, [&](const SqlOption& o) {
    // A key given as a string literal keeps its quotes, 'a.b' = 1, and one given as a name is
    // printed as a name. A key without a value stands alone.
    if (o.string_key) {
      w(quote_string(*o.string_key));
    } else {
      w(o.name.to_sql());
    }
    if (o.value) {
      w(" = ");
      expr(*o.value);
    }
  });
  w(")");
}

// Shared by UPDATE, ON CONFLICT DO UPDATE and the UPDATE action of MERGE.
void Printer::assignments(const std::vector<Assignment>& as) {
  list(as, [&](const Assignment& a) {
    // The flag decides, not the number of targets, so (a) = ... keeps its parentheses. Without the
    // flag the first target is printed, and at() throws std::out_of_range if there is none.
    if (a.tuple) {
      w("(");
      list(a.targets, [&](const ObjectName& n) { w(n.to_sql()); });
      w(")");
    } else {
      w(a.targets.at(0).to_sql());
    }
    w(" = ");
    expr(a.value);
  });
}

// Prints nothing for an empty list, so INSERT, UPDATE and DELETE call it unconditionally as their
// last step.
void Printer::returning(const std::vector<SelectItem>& items) {
  if (items.empty()) return;
  w(" RETURNING ");
  list(items, [&](const SelectItem& i) { select_item(i); });
}

// Used for CREATE TABLE and for ADD COLUMN. Options come out in stored order, each with its own
// leading space, and a constraint name goes directly before the option it names: id INT CONSTRAINT
// k PRIMARY KEY. Default and Check dereference `expr`, so it must be set for these kinds.
void Printer::column_def(const ColumnDef& c) {
  w(c.name.to_sql());
  w(" ");
  w(c.type.to_sql());
  for (const ColumnOption& o : c.options) {
    if (o.constraint_name) {
      w(" CONSTRAINT ");
      w(o.constraint_name->to_sql());
    }
    switch (o.kind) {
      // An explicit NULL is an option of its own; a column that says nothing about nulls has
      // neither this nor NOT NULL.
      case ColumnOption::Kind::Null: w(" NULL"); break;
      case ColumnOption::Kind::NotNull: w(" NOT NULL"); break;
      case ColumnOption::Kind::Default:
        w(" DEFAULT ");
        expr(*o.expr);
        break;
      case ColumnOption::Kind::PrimaryKey: w(" PRIMARY KEY"); break;
      case ColumnOption::Kind::Unique: w(" UNIQUE"); break;
      case ColumnOption::Kind::Check:
        w(" CHECK (");
        expr(*o.expr);
        w(")");
        break;
      case ColumnOption::Kind::References:
        w(" REFERENCES ");
        w(o.foreign_table.to_sql());
        if (!o.referred_columns.empty()) {
          w(" (");
          idents(o.referred_columns);
          w(")");
        }
        break;
      case ColumnOption::Kind::Comment:
        w(" COMMENT ");
        w(quote_string(o.comment));
        break;
    }
  }
}

void Printer::table_constraint(const TableConstraint& c) {
  // Index kinds take their name after the KEY or INDEX word, not from a CONSTRAINT prefix, so they
  // are left out here and write the name in their own case below.
  if (c.name && c.kind != TableConstraint::Kind::Index && c.kind != TableConstraint::Kind::FulltextOrSpatial) {
    w("CONSTRAINT ");
    w(c.name->to_sql());
    w(" ");
  }
  switch (c.kind) {
    case TableConstraint::Kind::PrimaryKey: w("PRIMARY KEY ("); break;
    case TableConstraint::Kind::Unique: w("UNIQUE ("); break;
    case TableConstraint::Kind::ForeignKey: w("FOREIGN KEY ("); break;
    case TableConstraint::Kind::Check:
      w("CHECK (");
      expr(*c.check);
      w(")");
      // CHECK holds an expression and no columns, so it returns here. The other kinds leave their
      // parenthesis open for the shared column list after the switch.
      return;
    case TableConstraint::Kind::FulltextOrSpatial:
      w(c.fulltext ? "FULLTEXT " : "SPATIAL ");
      // The word is optional for these indexes: FULLTEXT (a) and FULLTEXT KEY k (a) are both
      // valid, and `index_keyword` tells them apart.
      if (c.index_keyword) w(c.key_keyword ? "KEY " : "INDEX ");
      if (c.name) {
        w(c.name->to_sql());
        w(" ");
      }
      w("(");
      break;
    case TableConstraint::Kind::Index:
      w(c.key_keyword ? "KEY " : "INDEX ");
      if (c.name) {
        w(c.name->to_sql());
        w(" ");
      }
      w("(");
      break;
  }
  idents(c.columns);
  w(")");
  if (c.kind == TableConstraint::Kind::ForeignKey) {
    w(" REFERENCES ");
    w(c.foreign_table.to_sql());
    // Without referred columns only the table is named, which in SQL stands for its primary key.
    if (!c.referred_columns.empty()) {
      w(" (");
      idents(c.referred_columns);
      w(")");
    }
  }
}

void Printer::statement(const Statement& s) {
  // Overload resolution picks the stmt() for the node's type, so a new statement type in the
  // variant needs an overload before this compiles.
  std::visit([&](const auto& n) { stmt(n); }, s.node);
}

void Printer::stmt(const Box<Query>& q) { query(*q); }

// Separate flags for OVERWRITE, INTO and TABLE repeat the words of the statement as the tree
// records them, so INSERT INTO t and INSERT INTO TABLE t stay apart.
void Printer::stmt(const InsertStmt& s) {
  w("INSERT ");
  if (s.overwrite) w("OVERWRITE ");
  if (s.into) w("INTO ");
  if (s.table_keyword) w("TABLE ");
  w(s.table.to_sql());
  if (s.alias) {
    w(" AS ");
    w(s.alias->to_sql());
  }
  if (!s.columns.empty()) {
    w(" (");
    idents(s.columns);
    w(")");
  }
  // DEFAULT VALUES takes the place of a source. VALUES rows and SELECT both arrive as a query in
  // `source`, so there is no separate branch for rows.
  if (s.default_values) {
    w(" DEFAULT VALUES");
  } else if (s.source) {
    w(" ");
    query(*s.source);
  }
  if (s.on_conflict) {
    const auto& oc = *s.on_conflict;
    w(" ON CONFLICT");
    // The conflict target is a column list or a named constraint, with the columns first if both
    // are set. With neither, the text is a bare ON CONFLICT DO NOTHING.
    if (!oc.columns.empty()) {
      w(" (");
      idents(oc.columns);
      w(")");
    } else if (oc.constraint) {
      w(" ON CONSTRAINT ");
      w(oc.constraint->to_sql());
    }
    if (oc.do_update) {
      w(" DO UPDATE SET ");
      assignments(oc.assignments);
      // This WHERE restricts the update of conflicting rows and is printed inside the DO UPDATE
      // branch, ahead of any RETURNING.
      if (oc.selection) {
        w(" WHERE ");
        expr(*oc.selection);
      }
    } else {
      w(" DO NOTHING");
    }
  }
  returning(s.returning);
}

// The target is a relation with joins, so an alias or a joined table is printed before SET. `from`
// holds the further tables of the UPDATE ... FROM form.
void Printer::stmt(const UpdateStmt& s) {
  w("UPDATE ");
  table_with_joins(s.table);
  w(" SET ");
  assignments(s.assignments);
  if (!s.from.empty()) {
    w(" FROM ");
    from_list(s.from);
  }
  if (s.selection) {
    w(" WHERE ");
    expr(*s.selection);
  }
  returning(s.returning);
}

void Printer::stmt(const DeleteStmt& s) {
  w("DELETE ");
  // Tables named before FROM are the ones to delete from, as in DELETE a FROM a JOIN b ON .... The
  // relations in `from` then serve to find the rows.
  if (!s.tables.empty()) {
    list(s.tables, [&](const ObjectName& n) { w(n.to_sql()); });
    w(" ");
  }
  if (s.from_keyword) w("FROM ");
  from_list(s.from);
  if (!s.using_.empty()) {
    w(" USING ");
    from_list(s.using_);
  }
  if (s.selection) {
    w(" WHERE ");
    expr(*s.selection);
  }
  returning(s.returning);
}

void Printer::stmt(const MergeStmt& s) {
  w(s.into ? "MERGE INTO " : "MERGE ");
  table_factor(s.target);
  w(" USING ");
  table_factor(s.source);
  w(" ON ");
  expr(s.on);
  // Clause order carries meaning: a row goes to the first clause whose kind and predicate fit.
  // Reordering them here would change which action runs.
  for (const MergeClause& c : s.clauses) {
    switch (c.kind) {
      case MergeClause::Kind::Matched: w(" WHEN MATCHED"); break;
      case MergeClause::Kind::NotMatched: w(" WHEN NOT MATCHED"); break;
      // Kept apart from the plain NOT MATCHED so that the printed form follows the kind stored in
      // the tree.
      case MergeClause::Kind::NotMatchedByTarget: w(" WHEN NOT MATCHED BY TARGET"); break;
      case MergeClause::Kind::NotMatchedBySource: w(" WHEN NOT MATCHED BY SOURCE"); break;
    }
    if (c.predicate) {
      w(" AND ");
      expr(*c.predicate);
    }
    w(" THEN ");
    switch (c.action) {
      case MergeClause::Action::Update:
        w("UPDATE SET ");
        assignments(c.assignments);
        break;
      case MergeClause::Action::Delete: w("DELETE"); break;
      case MergeClause::Action::DoNothing: w("DO NOTHING"); break;
      case MergeClause::Action::Insert:
        w("INSERT");
        if (!c.columns.empty()) {
          w(" (");
          idents(c.columns);
          w(")");
        }
        // At most one source of values is printed, tried in this order: ROW, DEFAULT VALUES, then
        // a VALUES list. A column list may precede any of them.
        if (c.insert_row) {
          w(" ROW");
        } else if (c.insert_default_values) {
          w(" DEFAULT VALUES");
        } else if (c.values) {
          w(" ");
          values(*c.values);
        }
        break;
    }
  }
}

void Printer::stmt(const TruncateStmt& s) {
  w(s.table_keyword ? "TRUNCATE TABLE " : "TRUNCATE ");
  list(s.tables, [&](const ObjectName& n) { w(n.to_sql()); });
  if (!s.identity.empty()) {
    w(" ");
    w(s.identity);
  }
  if (!s.behavior.empty()) {
    w(" ");
    w(s.behavior);
  }
}

// Each clause is printed if the tree has it, in one fixed order, so clauses written in another
// order in the source come out rearranged. The query after AS must stay last, because a clause
// placed behind it would be read as part of the query.
void Printer::stmt(const CreateTableStmt& s) {
  w("CREATE ");
  if (s.or_replace) w("OR REPLACE ");
  if (s.temporary) w("TEMPORARY ");
  if (s.external) w("EXTERNAL ");
  w("TABLE ");
  if (s.if_not_exists) w("IF NOT EXISTS ");
  w(s.name.to_sql());
  // Its own flag, because an empty list is not the same as no list: CREATE TABLE t () against
  // CREATE TABLE t AS SELECT ....
  if (s.has_column_list) {
    w(" (");
    list(s.columns, [&](const ColumnDef& c) { column_def(c); });
    // Columns and constraints share one pair of parentheses but are two lists, so the comma
    // between them is written here, and only if both have items: (a INT, PRIMARY KEY (a)).
    if (!s.columns.empty() && !s.constraints.empty()) w(", ");
    list(s.constraints, [&](const TableConstraint& c) { table_constraint(c); });
    w(")");
  }
  if (s.stored_as) {
    w(" STORED AS ");
    w(s.stored_as->to_sql());
  }
  if (!s.partitioned_by.empty()) {
    w(" PARTITIONED BY (");
    // An item with a type declares a partition column, as in dt DATE. Without a type it is an
    // expression or the name of a column declared above.
    list(s.partitioned_by, [&](const PartitionItem& p) {
      expr(p.expr);
      if (p.type) {
        w(" ");
        w(p.type->to_sql());
      }
    });
    w(")");
  }
  if (s.location) {
    w(" LOCATION ");
    w(quote_string(*s.location));
  }
  // OPTIONS, WITH and TBLPROPERTIES are separate lists with the same inner syntax; merging them
  // would lose which keyword introduced an entry.
  if (!s.options.empty()) {
    w(" OPTIONS ");
    options(s.options);
  }
  if (!s.with_options.empty()) {
    w(" WITH ");
    options(s.with_options);
  }
  if (!s.tblproperties.empty()) {
    w(" TBLPROPERTIES ");
    options(s.tblproperties);
  }
  if (s.query) {
    w(" AS ");
    query(*s.query);
  }
}

void Printer::stmt(const CreateViewStmt& s) {
  w("CREATE ");
  if (s.or_replace) w("OR REPLACE ");
  if (s.temporary) w("TEMPORARY ");
  if (s.materialized) w("MATERIALIZED ");
  w("VIEW ");
  if (s.if_not_exists) w("IF NOT EXISTS ");
  w(s.name.to_sql());
  if (!s.columns.empty()) {
    w(" (");
    idents(s.columns);
    w(")");
  }
  // The query is not optional for a view and is dereferenced without a check.
  w(" AS ");
  query(*s.query);
}

void Printer::stmt(const CreateSchemaStmt& s) {
  w("CREATE SCHEMA ");
  if (s.if_not_exists) w("IF NOT EXISTS ");
  // The three forms are s, AUTHORIZATION u and s AUTHORIZATION u. The last two dereference
  // `authorization`, which has to be set for them.
  switch (s.name.kind) {
    case SchemaName::Kind::Simple: w(s.name.name.to_sql()); break;
    case SchemaName::Kind::UnnamedAuthorization:
      w("AUTHORIZATION ");
      w(s.name.authorization->to_sql());
      break;
    case SchemaName::Kind::NamedAuthorization:
      w(s.name.name.to_sql());
      w(" AUTHORIZATION ");
      w(s.name.authorization->to_sql());
      break;
  }
}

void Printer::stmt(const CreateDatabaseStmt& s) {
  w("CREATE DATABASE ");
  if (s.if_not_exists) w("IF NOT EXISTS ");
  w(s.name.to_sql());
}

void Printer::stmt(const CreateIndexStmt& s) {
  w("CREATE ");
  if (s.unique) w("UNIQUE ");
  w("INDEX ");
  if (s.concurrently) w("CONCURRENTLY ");
  if (s.if_not_exists) w("IF NOT EXISTS ");
  if (s.name) {
    w(s.name->to_sql());
    w(" ");
  }
  w("ON ");
  w(s.table.to_sql());
  // USING may stand before or after the column list. The flag picks the place, and the two
  // conditions exclude each other, so it is printed once.
  if (s.using_ && !s.using_after_columns) {
    w(" USING ");
    w(s.using_->to_sql());
  }
  w(" (");
  // Index columns are order-by items, which lets them carry an operator class, a direction and a
  // NULLS placement: (a DESC NULLS LAST).
  order_by(s.columns);
  w(")");
  if (s.using_ && s.using_after_columns) {
    w(" USING ");
    w(s.using_->to_sql());
  }
  if (!s.include.empty()) {
    w(" INCLUDE (");
    idents(s.include);
    w(")");
  }
  if (!s.with_options.empty()) {
    w(" WITH ");
    options(s.with_options);
  }
  if (s.predicate) {
    w(" WHERE ");
    expr(*s.predicate);
  }
}

void Printer::stmt(const DropStmt& s) {
  w("DROP ");
  w(to_sql(s.object_type));
  w(" ");
  if (s.if_exists) w("IF EXISTS ");
  list(s.names, [&](const ObjectName& n) { w(n.to_sql()); });
  if (s.cascade) w(" CASCADE");
  if (s.restrict) w(" RESTRICT");
}

// Prints one action without the ALTER TABLE prefix. `kind` decides which fields are read; `names`
// in particular changes meaning from case to case, and at() throws std::out_of_range if a needed
// entry is missing.
void Printer::alter_operation(const AlterTableOperation& op) {
  using K = AlterTableOperation::Kind;
  switch (op.kind) {
    case K::AddColumn:
      w("ADD ");
      if (op.column_keyword) w("COLUMN ");
      if (op.if_not_exists) w("IF NOT EXISTS ");
      column_def(*op.column_def);
      break;
    case K::DropColumn:
      w("DROP ");
      if (op.column_keyword) w("COLUMN ");
      if (op.if_exists) w("IF EXISTS ");
      // One action can drop several columns under a single DROP: DROP COLUMN a, b.
      idents(op.names);
      if (op.cascade) w(" CASCADE");
      break;
    case K::RenameColumn:
      w("RENAME ");
      if (op.column_keyword) w("COLUMN ");
      // names[0] is the present name and names[1] the new one.
      w(op.names.at(0).to_sql());
      w(" TO ");
      w(op.names.at(1).to_sql());
      break;
    case K::RenameTable:
      w("RENAME TO ");
      w(op.new_table_name.to_sql());
      break;
    case K::AlterColumn: {
      w("ALTER ");
      if (op.column_keyword) w("COLUMN ");
      w(op.names.at(0).to_sql());
      const AlterColumnOperation& ac = *op.alter_column;
      switch (ac.kind) {
        case AlterColumnOperation::Kind::SetNotNull: w(" SET NOT NULL"); break;
        case AlterColumnOperation::Kind::DropNotNull: w(" DROP NOT NULL"); break;
        case AlterColumnOperation::Kind::SetDefault:
          w(" SET DEFAULT ");
          expr(*ac.default_value);
          break;
        case AlterColumnOperation::Kind::DropDefault: w(" DROP DEFAULT"); break;
        case AlterColumnOperation::Kind::SetDataType:
          // SET DATA TYPE and TYPE mean the same; the flag keeps the spelling. USING gives the
          // expression that converts the existing values.
          w(ac.set_data_keywords ? " SET DATA TYPE " : " TYPE ");
          w(ac.type->to_sql());
          if (ac.using_) {
            w(" USING ");
            expr(*ac.using_);
          }
          break;
      }
      break;
    }
    case K::AddConstraint:
      w("ADD ");
      table_constraint(*op.constraint);
      break;
    case K::DropConstraint:
      w("DROP CONSTRAINT ");
      if (op.if_exists) w("IF EXISTS ");
      w(op.names.at(0).to_sql());
      if (op.cascade) w(" CASCADE");
      break;
    case K::DropPrimaryKey: w("DROP PRIMARY KEY"); break;
    case K::DropIndex:
      w("DROP INDEX ");
      w(op.names.at(0).to_sql());
      break;
    case K::SetTblProperties:
      w("SET TBLPROPERTIES ");
      options(op.options);
      break;
    case K::SetOptions:
      w("SET ");
      options(op.options);
      break;
    case K::Execute:
      w("EXECUTE ");
      w(op.procedure.to_sql());
      // The flag separates EXECUTE p from EXECUTE p(), which an empty argument list alone could
      // not do.
      if (op.procedure_parens) function_args(op.procedure_args);
      break;
  }
}

void Printer::stmt(const AlterTableStmt& s) {
  w("ALTER TABLE ");
  if (s.if_exists) w("IF EXISTS ");
  if (s.only) w("ONLY ");
  w(s.name.to_sql());
  w(" ");
  // Several actions in one statement are joined by commas: ALTER TABLE t ADD COLUMN a INT, DROP
  // COLUMN b.
  list(s.operations, [&](const AlterTableOperation& op) { alter_operation(op); });
}

void Printer::stmt(const ExplainStmt& s) {
  w("EXPLAIN ");
  if (s.analyze) w("ANALYZE ");
  if (s.verbose) w("VERBOSE ");
  if (s.format) {
    w("FORMAT ");
    w(s.format->to_sql());
    w(" ");
  }
  // Goes back through statement(), so whatever kind of statement is explained prints just as it
  // would alone.
  statement(*s.statement);
}

void Printer::stmt(const DescribeStmt& s) {
  // The keyword is stored in the node and repeated, so synonyms such as DESC and DESCRIBE are not
  // merged.
  w(s.keyword);
  w(" ");
  w(s.table.to_sql());
}

void Printer::stmt(const ShowTablesStmt& s) {
  w("SHOW ");
  if (s.extended) w("EXTENDED ");
  if (s.full) w("FULL ");
  w("TABLES");
  if (s.in) {
    w(" IN ");
    w(s.in->to_sql());
  }
  if (s.like) {
    // The pattern is held as plain text, so it is quoted here, not printed as an expression.
    w(" LIKE ");
    w(quote_string(*s.like));
  }
}

void Printer::stmt(const ShowColumnsStmt& s) {
  w("SHOW ");
  if (s.extended) w("EXTENDED ");
  if (s.full) w("FULL ");
  w("COLUMNS FROM ");
  w(s.table.to_sql());
}

void Printer::stmt(const ShowVariableStmt& s) {
  w("SHOW ");
  // The name is a list of identifiers joined by dots: parts a and b give SHOW a.b.
  list(s.name, [&](const Ident& i) { w(i.to_sql()); }, ".");
}

void Printer::stmt(const SetVariableStmt& s) {
  w("SET ");
  if (!s.scope.empty()) {
    w(s.scope);
    w(" ");
  }
  w(s.name.to_sql());
  w(s.to_keyword ? " TO " : " = ");
  // A setting can take several values, separated by commas: SET x = a, b.
  exprs(s.values);
}

void Printer::stmt(const CopyStmt& s) {
  w("COPY ");
  // A query as the source takes precedence over a table and goes in parentheses. The column list
  // belongs to the table form.
  if (s.query) {
    w("(");
    query(*s.query);
    w(")");
  } else if (s.table) {
    w(s.table->to_sql());
    if (!s.columns.empty()) {
      w(" (");
      idents(s.columns);
      w(")");
    }
  }
  w(s.to ? " TO " : " FROM ");
  // The target is stored without quotes and is written as a string literal, with inner quotes
  // doubled.
  w(quote_string(s.target));
  if (s.stored_as) {
    w(" STORED AS ");
    w(s.stored_as->to_sql());
  }
  if (!s.partitioned_by.empty()) {
    w(" PARTITIONED BY (");
    idents(s.partitioned_by);
    w(")");
  }
  if (!s.options.empty()) {
    // The same list follows either keyword, WITH (...) or OPTIONS (...).
    w(s.with_keyword ? " WITH " : " OPTIONS ");
    options(s.options);
  }
}

void Printer::maintenance(std::string_view keyword, const MaintenanceStmt& s) {
  w(keyword);
  // Without a table the keyword stands alone, as in VACUUM.
  if (s.table) {
    w(" ");
    w(s.table->to_sql());
  }
}

void Printer::stmt(const OptimizeTableStmt& s) { maintenance("OPTIMIZE TABLE", s); }

void Printer::stmt(const VacuumStmt& s) { maintenance("VACUUM", s); }

void Printer::stmt(const MsckRepairTableStmt& s) { maintenance("MSCK REPAIR TABLE", s); }

void Printer::stmt(const CompactStmt& s) { maintenance("COMPACT", s); }

}  // namespace engine::sql::printing
