/**
 * Turns pending structure changes into the statements of the connection's
 * engine. Every identifier is quoted by the engine's rules (schema and name
 * apart); defaults marked "literal" are quoted as strings; expressions,
 * types and trigger bodies are the user's text as typed. What cannot be
 * expressed becomes an unsupported statement, never an exception.
 */
import {
	UNSUPPORTED,
	type ColumnItem,
	type ForeignKeyItem,
	type IndexItem,
	type MongoIndexItem,
	type RelationalStructure,
	type StructureChanges,
	type TableRef,
	type TriggerItem
} from './types';

type Family = 'mysql' | 'sqlite' | 'mssql' | 'postgres' | 'other';

function familyOf(engine: string): Family {
	if (engine === 'mysql' || engine === 'mariadb') return 'mysql';
	if (engine === 'sqlite') return 'sqlite';
	if (engine === 'mssql') return 'mssql';
	if (engine === 'postgresql' || engine === 'cockroachdb') return 'postgres';
	return 'other';
}

export function quoteIdentifier(name: string, engine: string): string {
	const f = familyOf(engine);
	if (f === 'mysql') return `\`${name.replaceAll('`', '``')}\``;
	if (f === 'mssql') return `[${name.replaceAll(']', ']]')}]`;
	return `"${name.replaceAll('"', '""')}"`;
}

/** The table as a statement names it: schema and name quoted one by one. */
export function quoteTable(table: TableRef, engine: string): string {
	const q = (n: string) => quoteIdentifier(n, engine);
	return table.schema ? `${q(table.schema)}.${q(table.name)}` : q(table.name);
}

export function quoteString(text: string, engine: string): string {
	const body = familyOf(engine) === 'mysql' ? text.replaceAll('\\', '\\\\') : text;
	return `'${body.replaceAll("'", "''")}'`;
}

const unsupported = (explanation: string) => `${UNSUPPORTED} ${explanation}`;

export function isUnsupportedStatement(text: string): boolean {
	return text.startsWith(UNSUPPORTED);
}

const DESTRUCTIVE =
	/\bDROP (COLUMN|TABLE|CONSTRAINT|INDEX|FOREIGN KEY|CHECK|PRIMARY KEY)\b|\bALTER (COLUMN \S+ )?(SET DATA )?TYPE\b|\bMODIFY COLUMN\b|\bCHANGE COLUMN\b/;

/** Statements that can lose data or definitions: the user acknowledges them before they run. */
export function isDestructiveStatement(text: string): boolean {
	if (isUnsupportedStatement(text)) return false;
	if (/\.(drop|dropIndex|dropIndexes)\s*\(/.test(text)) return true;
	return DESTRUCTIVE.test(text.replace(/\s+/g, ' ').toUpperCase());
}

const ACTIONS = new Set(['NO ACTION', 'RESTRICT', 'CASCADE', 'SET NULL', 'SET DEFAULT']);
const TIMINGS = new Set(['BEFORE', 'AFTER', 'INSTEAD OF']);
const EVENTS = new Set(['INSERT', 'UPDATE', 'DELETE', 'TRUNCATE']);

function isExpressionDefault(value: string, extra: string | null | undefined): boolean {
	if ((extra ?? '').toUpperCase().includes('DEFAULT_GENERATED')) return true;
	return /^(CURRENT_TIMESTAMP(\(\d*\))?|NULL|-?\d+(\.\d+)?)$/i.test(value.trim());
}

/** What the "Default is" cell shows for a column. */
export function defaultKindOf(column: ColumnItem): 'literal' | 'expression' {
	if (column.defaultKind === 'literal' || column.defaultKind === 'expression') return column.defaultKind;
	const value = column.defaultValue ?? '';
	if (value === '') return 'literal';
	return isExpressionDefault(value, column.extra) ? 'expression' : 'literal';
}

const QUOTED_LITERAL = /^'(?:[^'\\]|''|\\.)*'$/s;

/**
 * The default clause; `original` is the loaded column. MariaDB reports a
 * literal default already quoted ('n/a'): left unchanged it is written back
 * as reported, never quoted a second time.
 */
function mysqlDefault(column: ColumnItem, original?: ColumnItem): string {
	const value = column.defaultValue;
	if (value === null || value === undefined) return '';
	if (original && value === original.defaultValue && QUOTED_LITERAL.test(value)) return ` DEFAULT ${value}`;
	const kind = column.defaultKind;
	if (kind === 'expression') return value === '' ? '' : ` DEFAULT ${value}`;
	if (kind === 'literal') return ` DEFAULT ${quoteString(value, 'mysql')}`;
	if (value === '') return '';
	return isExpressionDefault(value, column.extra) ? ` DEFAULT ${value}` : ` DEFAULT ${quoteString(value, 'mysql')}`;
}

/** The column's definition after its name, as MODIFY / CHANGE COLUMN write it. */
function mysqlDefinition(c: ColumnItem, original?: ColumnItem): string {
	let out = ` ${c.dataType}`;
	if (c.charset) out += ` CHARACTER SET ${c.charset}`;
	if (!c.nullable) out += ' NOT NULL';
	out += mysqlDefault(c, original);
	const onUpdate = /on update current_timestamp(\((\d+)\))?/i.exec(c.extra ?? '');
	if (onUpdate) out += onUpdate[2] ? ` ON UPDATE CURRENT_TIMESTAMP(${onUpdate[2]})` : ' ON UPDATE CURRENT_TIMESTAMP';
	if (c.autoIncrement) out += ' AUTO_INCREMENT';
	if (c.comment) out += ` COMMENT ${quoteString(c.comment, 'mysql')}`;
	return out;
}

function sameValue(a: unknown, b: unknown): boolean {
	if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => x === b[i]);
	return (a ?? null) === (b ?? null);
}

function changed<T extends object>(original: T, merged: T, field: keyof T): boolean {
	return !sameValue(original[field], merged[field]);
}

function normalizedAction(action: string | null | undefined): string | null {
	const a = (action ?? '').trim().replace(/\s+/g, ' ').toUpperCase();
	return ACTIONS.has(a) && a !== 'NO ACTION' ? a : null;
}

// The index types of the type pickers, by the word each engine writes.
const PG_INDEX_METHODS: Record<string, string> = { 'b-tree': 'btree', btree: 'btree', hash: 'hash', gin: 'gin', gist: 'gist', 'sp-gist': 'spgist', spgist: 'spgist', brin: 'brin' };

function indexStatement(index: IndexItem, t: string, engine: string): string {
	const f = familyOf(engine);
	const q = (n: string) => quoteIdentifier(n, engine);
	const cols = index.columns.map(q).join(', ');
	const type = (index.indexType ?? '').trim().toLowerCase();
	const where = index.condition?.trim() ? ` WHERE ${index.condition.trim()}` : '';
	const unique = index.isUnique ? 'UNIQUE ' : '';
	if (f === 'postgres' || f === 'other' || f === 'sqlite') {
		let using = '';
		if (type && f === 'postgres') {
			const method = PG_INDEX_METHODS[type];
			if (!method) return unsupported(`Index ${index.name} has an unknown index type (${index.indexType}).`);
			if (method !== 'btree') using = ` USING ${method}`;
		} else if (type && type !== 'btree' && type !== 'b-tree') {
			return unsupported(`Index ${index.name} has an index type (${index.indexType}) this database cannot create.`);
		}
		return `CREATE ${unique}INDEX ${q(index.name)} ON ${t}${using} (${cols})${where};`;
	}
	if (f === 'mysql') {
		if (type === 'fulltext' || type === 'spatial')
			return `CREATE ${type.toUpperCase()} INDEX ${q(index.name)} ON ${t} (${cols});`;
		if (type === 'hash') return `CREATE ${unique}INDEX ${q(index.name)} ON ${t} (${cols}) USING HASH${where};`;
		if (type && type !== 'btree' && type !== 'b-tree')
			return unsupported(`Index ${index.name} has an unknown index type (${index.indexType}).`);
		return `CREATE ${unique}INDEX ${q(index.name)} ON ${t} (${cols})${where};`;
	}
	// SQL Server
	if (type === 'clustered' || type === 'nonclustered')
		return `CREATE ${unique}${type.toUpperCase()} INDEX ${q(index.name)} ON ${t} (${cols})${where};`;
	if (type && type !== 'btree' && type !== 'b-tree')
		return unsupported(`Creating a ${index.indexType} index ${index.name} is not supported on SQL Server here (create it via the query editor).`);
	return `CREATE ${unique}INDEX ${q(index.name)} ON ${t} (${cols})${where};`;
}

function triggerCreate(trigger: TriggerItem, t: string, engine: string): string {
	const f = familyOf(engine);
	const timing = (trigger.timing ?? '').trim().toUpperCase();
	const event = (trigger.event ?? '').trim().toUpperCase();
	if (!TIMINGS.has(timing) || !EVENTS.has(event))
		return unsupported(`Trigger ${trigger.name} has an unrecognized timing (${trigger.timing}) or event (${trigger.event}).`);
	if (f === 'mssql') return unsupported(`Creating trigger ${trigger.name} is not supported on SQL Server here (create it via the query editor).`);
	const body = (trigger.definition ?? '').trim().replace(/;+\s*$/, '').trim();
	const head = `CREATE TRIGGER ${quoteIdentifier(trigger.name, engine)} ${timing} ${event} ON ${t} FOR EACH ROW`;
	if (f === 'mysql') return `${head} ${body};`;
	return body ? `${head} ${body};` : `${head};`;
}

function triggerDrop(name: string, t: string, engine: string): string {
	const f = familyOf(engine);
	// SQLite and MySQL name triggers per schema; DROP TRIGGER takes no table there.
	if (f === 'mysql' || f === 'mssql' || f === 'sqlite') return `DROP TRIGGER ${quoteIdentifier(name, engine)};`;
	return `DROP TRIGGER ${quoteIdentifier(name, engine)} ON ${t};`;
}

const PG_TRIGGER_HEAD = /^(\s*CREATE\s+(?:OR\s+REPLACE\s+)?(CONSTRAINT\s+)?TRIGGER\s+)("(?:[^"]|"")*"|\S+)(\s+)(BEFORE|AFTER|INSTEAD\s+OF)(\s+)([\s\S]*?)(\s+ON\s+[\s\S]*)$/i;

/** PostgreSQL: the stored definition with the trigger's new name, timing or events put in. */
function pgTriggerRebuild(original: TriggerItem, merged: TriggerItem, engine: string): string {
	const definition = (merged.definition ?? '').trim().replace(/;+\s*$/, '');
	if (!definition) return unsupported(`Trigger ${original.name} has no stored definition to recreate.`);
	const match = PG_TRIGGER_HEAD.exec(definition);
	const nameChanged = merged.name !== original.name;
	if (!match) {
		return nameChanged && !changed(original, merged, 'timing') && !changed(original, merged, 'event')
			? unsupported(`Cannot rename trigger ${original.name}: unrecognized CREATE TRIGGER form.`)
			: unsupported(`Cannot rebuild trigger ${original.name}: its stored definition does not match a recognized CREATE TRIGGER form, or a constraint trigger cannot take a timing change.`);
	}
	let [, head, constraint, name, sp1, timing, sp2, events, rest] = match as unknown as string[];
	if (changed(original, merged, 'timing')) {
		const t = merged.timing.trim().toUpperCase();
		if (!TIMINGS.has(t)) return unsupported(`Trigger ${original.name} has an unrecognized timing (${merged.timing}) or event (${merged.event}).`);
		if (constraint)
			return unsupported(`Cannot rebuild trigger ${original.name}: its stored definition does not match a recognized CREATE TRIGGER form, or a constraint trigger cannot take a timing change.`);
		timing = t;
	}
	if (changed(original, merged, 'event')) {
		const parts = merged.event.trim().toUpperCase().split(/\s+OR\s+/);
		if (parts.length < 1 || parts.length > 4 || !parts.every((p) => EVENTS.has(p)))
			return unsupported(`Trigger ${original.name} has an unrecognized timing (${merged.timing}) or event (${merged.event}).`);
		events = parts.join(' OR ');
	}
	if (nameChanged) name = quoteIdentifier(merged.name, engine);
	return `${head}${name}${sp1}${timing}${sp2}${events}${rest};`;
}

function findOriginal<T extends { name: string }>(list: T[] | undefined, name: string): T | undefined {
	return (list ?? []).find((x) => x.name === name);
}

/** The statements for a relational table's pending changes, in the order they must run. */
export function generateRelationalDdl(
	changes: StructureChanges,
	table: TableRef,
	engine: string,
	original: RelationalStructure | null
): string[] {
	const f = familyOf(engine);
	const q = (n: string) => quoteIdentifier(n, engine);
	const t = quoteTable(table, engine);
	const out: string[] = [];

	// 1. Added columns
	for (const c of changes.columns.added) {
		let s = `ALTER TABLE ${t} ${f === 'mssql' ? 'ADD' : 'ADD COLUMN'} ${q(c.name)} ${c.dataType}`;
		if (!c.nullable) s += ' NOT NULL';
		if (f === 'mysql') s += mysqlDefault(c);
		else if (c.defaultValue !== null && c.defaultValue !== undefined && c.defaultValue !== '') s += ` DEFAULT ${c.defaultValue}`;
		out.push(`${s};`);
	}

	// 2. Modified columns
	for (const [name, fields] of Object.entries(changes.columns.modified)) {
		const o = findOriginal(original?.columns, name);
		if (!o) continue;
		const m: ColumnItem = { ...o, ...fields };
		const renamed = m.name !== o.name;
		if (f === 'mysql') {
			out.push(
				renamed
					? `ALTER TABLE ${t} CHANGE COLUMN ${q(o.name)} ${q(m.name)}${mysqlDefinition(m, o)};`
					: `ALTER TABLE ${t} MODIFY COLUMN ${q(m.name)}${mysqlDefinition(m, o)};`
			);
		} else if (f === 'sqlite') {
			if (renamed) out.push(`ALTER TABLE ${t} RENAME COLUMN ${q(o.name)} TO ${q(m.name)};`);
			const others = (Object.keys(fields) as Array<keyof ColumnItem>).some((k) => k !== 'name' && changed(o, m, k));
			if (others) out.push(unsupported(`Column type/constraint changes on ${o.name} are not supported on SQLite (they require table recreation).`));
		} else if (f === 'mssql') {
			if (changed(o, m, 'dataType') || changed(o, m, 'nullable'))
				out.push(`ALTER TABLE ${t} ALTER COLUMN ${q(o.name)} ${m.dataType} ${m.nullable ? 'NULL' : 'NOT NULL'};`);
			if (changed(o, m, 'defaultValue'))
				out.push(unsupported(`Changing the default on ${o.name} is not supported on SQL Server here (edit the DEFAULT constraint via the query editor).`));
			if (renamed) {
				// sp_rename takes the column as one quoted multi-part name; dots inside names stay inside brackets.
				const from = `${t}.${q(o.name)}`;
				out.push(`EXEC sp_rename ${quoteString(from, engine)}, ${quoteString(m.name, engine)}, 'COLUMN';`);
			}
		} else {
			if (changed(o, m, 'dataType'))
				out.push(`ALTER TABLE ${t} ALTER COLUMN ${q(o.name)} TYPE ${m.dataType} USING ${q(o.name)}::${m.dataType};`);
			if (changed(o, m, 'nullable')) out.push(`ALTER TABLE ${t} ALTER COLUMN ${q(o.name)} ${m.nullable ? 'DROP NOT NULL' : 'SET NOT NULL'};`);
			if (changed(o, m, 'defaultValue'))
				out.push(
					m.defaultValue === null || m.defaultValue === undefined || m.defaultValue === ''
						? `ALTER TABLE ${t} ALTER COLUMN ${q(o.name)} DROP DEFAULT;`
						: `ALTER TABLE ${t} ALTER COLUMN ${q(o.name)} SET DEFAULT ${m.defaultValue};`
				);
			if (renamed) out.push(`ALTER TABLE ${t} RENAME COLUMN ${q(o.name)} TO ${q(m.name)};`);
			// After a rename the column answers to its new name only.
			if (changed(o, m, 'comment'))
				out.push(`COMMENT ON COLUMN ${t}.${q(m.name)} IS ${m.comment ? quoteString(m.comment, engine) : 'NULL'};`);
		}
	}

	// 3. Removed columns
	for (const name of changes.columns.removed) out.push(`ALTER TABLE ${t} DROP COLUMN ${q(name)};`);

	// 4-5. Indexes
	for (const index of changes.indexes.added) out.push(indexStatement(index, t, engine));
	for (const name of changes.indexes.removed)
		out.push(f === 'mysql' || f === 'mssql' ? `DROP INDEX ${q(name)} ON ${t};` : `DROP INDEX ${table.schema && f !== 'sqlite' ? `${q(table.schema)}.` : ''}${q(name)};`);

	// 6-7. Foreign keys
	for (const fk of changes.foreignKeys.added) out.push(foreignKeyStatement(fk, t, engine));
	for (const name of changes.foreignKeys.removed)
		out.push(f === 'mysql' ? `ALTER TABLE ${t} DROP FOREIGN KEY ${q(name)};` : `ALTER TABLE ${t} DROP CONSTRAINT ${q(name)};`);

	// 8. Added triggers
	for (const trigger of changes.triggers.added) out.push(triggerCreate(trigger, t, engine));

	// 9. Modified triggers
	for (const [name, fields] of Object.entries(changes.triggers.modified)) {
		const o = findOriginal(original?.triggers, name);
		if (!o) continue;
		const m: TriggerItem = { ...o, ...fields };
		const keys = (Object.keys(fields) as Array<keyof TriggerItem>).filter((k) => changed(o, m, k));
		if (f === 'mssql') {
			out.push(unsupported(`Modifying trigger ${o.name} is not supported on SQL Server here (edit it via the query editor).`));
		} else if (engine === 'postgresql' && keys.length === 1 && keys[0] === 'enabled') {
			out.push(`ALTER TABLE ${t} ${m.enabled === false ? 'DISABLE' : 'ENABLE'} TRIGGER ${q(o.name)};`);
		} else if (engine === 'postgresql') {
			const rebuilt = pgTriggerRebuild(o, m, engine);
			if (isUnsupportedStatement(rebuilt)) out.push(rebuilt);
			else {
				out.push(triggerDrop(o.name, t, engine), rebuilt);
				if (m.enabled === false) out.push(`ALTER TABLE ${t} DISABLE TRIGGER ${q(m.name)};`);
			}
		} else {
			const create = triggerCreate(m, t, engine);
			if (isUnsupportedStatement(create)) out.push(create);
			else {
				out.push(triggerDrop(o.name, t, engine), create);
				if (engine === 'postgresql' && m.enabled === false) out.push(`ALTER TABLE ${t} DISABLE TRIGGER ${q(m.name)};`);
			}
		}
	}

	// 10. Removed triggers
	for (const name of changes.triggers.removed) out.push(triggerDrop(name, t, engine));

	// 11-12. Checks
	for (const check of changes.checkConstraints.added)
		out.push(
			check.name
				? `ALTER TABLE ${t} ADD CONSTRAINT ${q(check.name)} CHECK (${check.expression});`
				: `ALTER TABLE ${t} ADD CHECK (${check.expression});`
		);
	for (const name of changes.checkConstraints.removed)
		out.push(f === 'mysql' ? `ALTER TABLE ${t} DROP CHECK ${q(name)};` : `ALTER TABLE ${t} DROP CONSTRAINT ${q(name)};`);

	return out;
}

function foreignKeyStatement(fk: ForeignKeyItem, t: string, engine: string): string {
	const q = (n: string) => quoteIdentifier(n, engine);
	const ref = referencedTable(fk.referencedTable, engine);
	let s = `ALTER TABLE ${t} ADD CONSTRAINT ${q(fk.name)} FOREIGN KEY (${fk.columns.map(q).join(', ')}) REFERENCES ${ref} (${fk.referencedColumns.map(q).join(', ')})`;
	const onDelete = normalizedAction(fk.onDelete);
	const onUpdate = normalizedAction(fk.onUpdate);
	if (onDelete) s += ` ON DELETE ${onDelete}`;
	if (onUpdate) s += ` ON UPDATE ${onUpdate}`;
	return `${s};`;
}

/**
 * The referenced table typed in the grid: "schema.name" names a table of
 * another schema when the engine has schemas; a name that is already quoted
 * is kept as typed.
 */
function referencedTable(text: string, engine: string): string {
	const trimmed = text.trim();
	const f = familyOf(engine);
	if (/^["`[]/.test(trimmed)) return trimmed;
	const dot = trimmed.indexOf('.');
	if (dot > 0 && (f === 'postgres' || f === 'mssql' || f === 'other'))
		return quoteTable({ schema: trimmed.slice(0, dot), name: trimmed.slice(dot + 1) }, engine);
	return quoteIdentifier(trimmed, engine);
}

function indexOptions(index: MongoIndexItem): Record<string, unknown> {
	const options: Record<string, unknown> = {};
	if (index.name) options.name = index.name;
	if (index.unique) options.unique = true;
	if (index.sparse) options.sparse = true;
	if (index.expireAfterSeconds !== null && index.expireAfterSeconds !== undefined) options.expireAfterSeconds = index.expireAfterSeconds;
	if (index.partialFilterExpression !== null && index.partialFilterExpression !== undefined)
		options.partialFilterExpression = index.partialFilterExpression;
	if (index.collation !== null && index.collation !== undefined) options.collation = index.collation;
	return options;
}

function mongoCreate(collection: string, index: MongoIndexItem): string {
	const keys = Object.fromEntries(index.keys.map((k) => [k.field, k.direction]));
	const options = indexOptions(index);
	const opts = Object.keys(options).length ? `, ${JSON.stringify(options)}` : '';
	return `db.getCollection(${JSON.stringify(collection)}).createIndex(${JSON.stringify(keys)}${opts});`;
}

function mongoDrop(collection: string, name: string): string {
	return `db.getCollection(${JSON.stringify(collection)}).dropIndex(${JSON.stringify(name)});`;
}

/** The shell statements for a collection's pending index changes. */
export function generateDocumentIndexDdl(changes: StructureChanges, collection: string, originalIndexes: MongoIndexItem[]): string[] {
	const out: string[] = [];
	for (const index of changes.mongoIndexes.added) out.push(mongoCreate(collection, index));
	for (const [name, fields] of Object.entries(changes.mongoIndexes.modified)) {
		const o = originalIndexes.find((i) => i.name === name);
		if (!o) {
			out.push(unsupported(`MongoDB index "${name}" cannot be modified - its original definition was not found (reload the structure and retry).`));
			continue;
		}
		out.push(mongoDrop(collection, name), mongoCreate(collection, { ...o, ...fields }));
	}
	for (const name of changes.mongoIndexes.removed) out.push(mongoDrop(collection, name));
	return out;
}
