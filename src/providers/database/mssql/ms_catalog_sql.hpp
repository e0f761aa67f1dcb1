// The catalogue statements of table structure, DDL and sizes. Every one takes
// the schema as @P1 and the object's name as @P2: names travel as Unicode
// parameters and never enter the statement's text.
#pragma once

#include <string>
#include <string_view>

namespace korvanest::providers::database::mssql::catalog_sql {

// Columns in ordinal order with identity (seed, increment) and the
// expression of a computed column.
inline constexpr std::string_view kColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.ORDINAL_POSITION, "
    "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.DATETIME_PRECISION, c.COLLATION_NAME, "
    "sc.is_identity, CAST(ic.seed_value AS nvarchar(40)), CAST(ic.increment_value AS nvarchar(40)), cc.definition "
    "FROM INFORMATION_SCHEMA.COLUMNS c "
    "LEFT JOIN sys.columns sc ON sc.object_id = OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + N'.' + QUOTENAME(c.TABLE_NAME)) "
    "AND sc.name = c.COLUMN_NAME "
    "LEFT JOIN sys.identity_columns ic ON ic.object_id = sc.object_id AND ic.column_id = sc.column_id "
    "LEFT JOIN sys.computed_columns cc ON cc.object_id = sc.object_id AND cc.column_id = sc.column_id "
    "WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 ORDER BY c.ORDINAL_POSITION";

// Primary-key, unique and foreign-key constraint columns, each key in its
// own column order.
inline constexpr std::string_view kKeyColumns =
    "SELECT tc.CONSTRAINT_TYPE, tc.CONSTRAINT_NAME, kcu.COLUMN_NAME, kcu.ORDINAL_POSITION "
    "FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu "
    "ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.CONSTRAINT_SCHEMA = kcu.CONSTRAINT_SCHEMA "
    "AND tc.TABLE_NAME = kcu.TABLE_NAME "
    "WHERE tc.TABLE_SCHEMA = @P1 AND tc.TABLE_NAME = @P2 "
    "AND tc.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') "
    "ORDER BY tc.CONSTRAINT_TYPE, tc.CONSTRAINT_NAME, kcu.ORDINAL_POSITION";

// Named indexes: key columns in key order, then the included ones.
inline constexpr std::string_view kIndexes =
    "SELECT i.name, i.is_unique, i.is_primary_key, i.type_desc, col.name, ic.key_ordinal, ic.is_included_column "
    "FROM sys.indexes i JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id "
    "JOIN sys.columns col ON ic.object_id = col.object_id AND ic.column_id = col.column_id "
    "JOIN sys.objects o ON i.object_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id "
    "WHERE s.name = @P1 AND o.name = @P2 AND i.name IS NOT NULL "
    "ORDER BY i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id";

inline constexpr std::string_view kForeignKeys =
    "SELECT fk.name, cpa.name, rt.name, cref.name, fk.delete_referential_action_desc, "
    "fk.update_referential_action_desc, fkc.constraint_column_id, rs.name "
    "FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON fk.object_id = fkc.constraint_object_id "
    "JOIN sys.objects pt ON fk.parent_object_id = pt.object_id JOIN sys.schemas s ON pt.schema_id = s.schema_id "
    "JOIN sys.columns cpa ON fkc.parent_object_id = cpa.object_id AND fkc.parent_column_id = cpa.column_id "
    "JOIN sys.objects rt ON fk.referenced_object_id = rt.object_id JOIN sys.schemas rs ON rt.schema_id = rs.schema_id "
    "JOIN sys.columns cref ON fkc.referenced_object_id = cref.object_id AND fkc.referenced_column_id = cref.column_id "
    "WHERE s.name = @P1 AND pt.name = @P2 ORDER BY fk.name, fkc.constraint_column_id";

inline constexpr std::string_view kTriggers =
    "SELECT tr.name, tr.is_disabled, OBJECT_DEFINITION(tr.object_id) FROM sys.triggers tr "
    "JOIN sys.objects o ON tr.parent_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id "
    "WHERE s.name = @P1 AND o.name = @P2 ORDER BY tr.name";

inline constexpr std::string_view kChecks =
    "SELECT cc.name, cc.definition FROM sys.check_constraints cc "
    "JOIN sys.objects o ON cc.parent_object_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id "
    "WHERE s.name = @P1 AND o.name = @P2 ORDER BY cc.name";

// Rows (heap or clustered index only) and the pages reserved by all of the
// table's indexes, in bytes; NULLs when the table does not exist.
inline constexpr std::string_view kSize =
    "SELECT SUM(CASE WHEN p.index_id IN (0, 1) THEN p.row_count ELSE 0 END), "
    "SUM(p.reserved_page_count) * CAST(8192 AS bigint) "
    "FROM sys.dm_db_partition_stats p JOIN sys.objects o ON p.object_id = o.object_id "
    "JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE s.name = @P1 AND o.name = @P2";

// The object's type ("U", "V", "P", "FN" ...) and its stored definition
// (NULL for tables and for encrypted modules).
inline constexpr std::string_view kObject =
    "SELECT RTRIM(o.type), OBJECT_DEFINITION(o.object_id) FROM sys.objects o "
    "JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE s.name = @P1 AND o.name = @P2";

}  // namespace korvanest::providers::database::mssql::catalog_sql
