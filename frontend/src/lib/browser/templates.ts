/**
 * The statements a "New <Type>" query tab starts from. Names are qualified
 * with the chosen schema (quoted by the engine's rules) when one other than
 * "public" is picked; the MySQL routine templates stay unqualified.
 */
export type ObjectKind = 'table' | 'view' | 'function' | 'procedure' | 'schema' | 'collection';
export type Dialect = 'postgres' | 'mysql' | 'sqlite' | 'mssql' | null;

/** The kinds the "New Table" menu offers for a dialect. */
export function templateKinds(dialect: Dialect): ObjectKind[] {
	if (dialect === 'postgres') return ['table', 'view', 'function', 'procedure', 'schema'];
	if (dialect === 'mysql') return ['table', 'view', 'function', 'procedure'];
	if (dialect === 'sqlite') return ['table', 'view'];
	return [];
}

export function templateTitle(kind: ObjectKind): string {
	return `New ${kind[0]!.toUpperCase()}${kind.slice(1)}`;
}

export function objectTemplate(kind: ObjectKind, dialect: Dialect, schema: string | null, quote: (name: string) => string): string {
	const q = (name: string) => (schema && schema !== 'public' ? `${quote(schema)}.${name}` : name);
	switch (kind) {
		case 'collection':
			return 'db.createCollection("new_collection");';
		case 'schema':
			return dialect === 'postgres' ? 'CREATE SCHEMA new_schema;' : '';
		case 'table':
			if (dialect === 'mysql')
				return [`CREATE TABLE ${q('new_table')} (`, '    id INT AUTO_INCREMENT PRIMARY KEY,', '    name VARCHAR(255) NOT NULL,', '    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP', ');'].join('\n');
			if (dialect === 'sqlite')
				return [`CREATE TABLE ${q('new_table')} (`, '    id INTEGER PRIMARY KEY AUTOINCREMENT,', '    name TEXT NOT NULL,', '    created_at DATETIME DEFAULT CURRENT_TIMESTAMP', ');'].join('\n');
			if (dialect === 'postgres')
				return [`CREATE TABLE ${q('new_table')} (`, '    id SERIAL PRIMARY KEY,', '    name VARCHAR(255) NOT NULL,', '    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP', ');'].join('\n');
			return [`CREATE TABLE ${q('new_table')} (`, '    id INT PRIMARY KEY', ');'].join('\n');
		case 'view':
			return [`CREATE VIEW ${q('new_view')} AS`, 'SELECT column1, column2', `FROM ${q('source_table')};`].join('\n');
		case 'function':
			if (dialect === 'postgres')
				return [`CREATE OR REPLACE FUNCTION ${q('new_function')}(param1 INTEGER)`, 'RETURNS INTEGER', 'LANGUAGE plpgsql', 'AS $$', 'BEGIN', '    RETURN param1 * 2;', 'END;', '$$;'].join('\n');
			if (dialect === 'mysql') return ['DELIMITER //', 'CREATE FUNCTION new_function(param1 INT)', 'RETURNS INT', 'DETERMINISTIC', 'BEGIN', '    RETURN param1 * 2;', 'END //', 'DELIMITER ;'].join('\n');
			return '';
		case 'procedure':
			if (dialect === 'postgres')
				return [`CREATE OR REPLACE PROCEDURE ${q('new_procedure')}(param1 INTEGER)`, 'LANGUAGE plpgsql', 'AS $$', 'BEGIN', '    -- procedure body', "    RAISE NOTICE 'Parameter: %', param1;", 'END;', '$$;'].join('\n');
			if (dialect === 'mysql') return ['DELIMITER //', 'CREATE PROCEDURE new_procedure(IN param1 INT)', 'BEGIN', '    -- procedure body', '    SELECT param1;', 'END //', 'DELIMITER ;'].join('\n');
			return '';
	}
}
