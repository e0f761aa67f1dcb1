import { describe, expect, it } from 'vitest';
import { adapterFor, engineFor } from './registry';
import { typedLiteral } from './sql-adapter';
import type { DataQuery, TableFilter } from './types';

const f = (column: string, operator: string, value?: string, enabled = true): TableFilter => ({
	column,
	operator,
	value,
	enabled
});

const orders = (extra: Partial<DataQuery> = {}): DataQuery => ({
	database: 'shop',
	table: { name: 'orders', schema: null },
	limit: 50,
	offset: 100,
	...extra
});

describe('relational adapters: page queries per engine', () => {
	const cases: Array<[string, Partial<DataQuery>, string, unknown[]]> = [
		[
			'postgresql',
			{ table: { schema: 'sales', name: 'orders' }, filters: [f('note', 'LIKE', 'late')] },
			'SELECT * FROM "sales"."orders" WHERE "note"::text ILIKE $1 LIMIT 50 OFFSET 100',
			['%late%']
		],
		[
			'cockroachdb',
			{ table: { schema: 'public', name: 'orders' }, sortColumn: 'id', sortDirection: 'desc' },
			'SELECT * FROM "public"."orders" ORDER BY "id" DESC LIMIT 50 OFFSET 100',
			[]
		],
		[
			'mysql',
			{ filters: [f('note', 'NOT LIKE', '5%')] },
			'SELECT * FROM `shop`.`orders` WHERE `note` NOT LIKE ? LIMIT 50 OFFSET 100',
			['5%']
		],
		[
			'mariadb',
			{ table: { name: 'we`ird' }, filters: [f('a`b', '=', 'x')] },
			'SELECT * FROM `shop`.`we``ird` WHERE `a``b` = ? LIMIT 50 OFFSET 100',
			['x']
		],
		[
			'sqlite',
			{ filters: [f('note', 'LIKE', 'Late')] },
			'SELECT * FROM "orders" WHERE LOWER("note") LIKE LOWER(?) LIMIT 50 OFFSET 100',
			['%Late%']
		],
		[
			'oracle',
			{ filters: [f('note', 'LIKE', 'x')] },
			'SELECT * FROM "shop"."orders" WHERE LOWER("note") LIKE LOWER(?) LIMIT 50 OFFSET 100',
			['%x%']
		],
		[
			'mssql',
			{ filters: [f('status', '=', 'open')] },
			'SELECT * FROM [shop].[dbo].[orders] WHERE [status] = @P1 ORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY',
			['open']
		],
		[
			'mssql',
			{ table: { schema: 'sales', name: 'or]ders' }, sortColumn: 'id' },
			'SELECT * FROM [shop].[sales].[or]]ders] ORDER BY [id] ASC OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY',
			[]
		],
		[
			'clickhouse',
			{ filters: [f('a', '=', '1')] },
			'SELECT * FROM `shop`.`orders` WHERE `a` = ? LIMIT 50 OFFSET 100',
			['1']
		]
	];
	it.each(cases)('%s %#', (engine, extra, sql, params) => {
		const statement = adapterFor(engine).buildFullDataQuery(orders(extra));
		expect(statement.sql).toBe(sql);
		expect(statement.params.map((p) => p.value)).toEqual(params);
	});

	it('never puts a value into the text, whatever it holds', () => {
		const evil = "x'); DROP TABLE orders; --\\";
		for (const engine of ['postgresql', 'mysql', 'sqlite', 'mssql']) {
			const s = adapterFor(engine).buildFullDataQuery(orders({ filters: [f('note', '=', evil), f('note', 'IN', evil)] }));
			expect(s.sql).not.toContain('DROP');
			expect(s.params.every((p) => p.name === 'note')).toBe(true);
		}
	});
});

describe('filters: typed values, IN lists, operators', () => {
	const columns = [
		{ name: 'n', type: 'integer' },
		{ name: 'big', type: 'bigint' },
		{ name: 'price', type: 'numeric(10,2)' },
		{ name: 'ok', type: 'boolean' },
		{ name: 'name', type: 'text' }
	];
	const pg = adapterFor('postgresql');
	const where = (...filters: TableFilter[]) => pg.buildWhereClause(filters, 'AND', columns);

	it.each([
		[f('n', '=', '12'), '"n" = $1', [12]],
		[f('n', '=', '12a'), '"n" = $1', ['12a']],
		[f('price', '>=', '-3.50'), '"price" >= $1', ['-3.50']],
		[f('price', '=', '0.30000000000000000001'), '"price" = $1', ['0.30000000000000000001']],
		[f('price', '=', '12345678901234567890.12'), '"price" = $1', ['12345678901234567890.12']],
		[f('n', '=', '1.5'), '"n" = $1', ['1.5']],
		[f('big', '=', '9007199254740993'), '"big" = $1', ['9007199254740993']],
		[f('ok', '=', '1'), '"ok" = $1', [true]],
		[f('ok', '!=', 'FALSE'), '"ok" != $1', [false]],
		[f('name', '=', "O'Brien"), '"name" = $1', ["O'Brien"]],
		[f('name', 'IN', ' a, b '), '"name" IN ($1, $2)', ['a', 'b']],
		[f('n', 'NOT IN', '1,2,x'), '"n" NOT IN ($1, $2, $3)', [1, 2, 'x']],
		[f('name', 'LIKE', 'a%b'), '"name"::text ILIKE $1', ['a%b']],
		[f('name', 'IS NULL'), '"name" IS NULL', []],
		[f('name', 'IS NOT NULL', 'ignored'), '"name" IS NOT NULL', []],
		[f('name', 'BOGUS; DROP', 'v'), '"name" = $1', ['v']]
	])('%o', (filter, condition, params) => {
		const s = where(filter);
		expect(s.sql).toBe(` WHERE ${condition}`);
		expect(s.params.map((p) => p.value)).toEqual(params);
	});

	it('skips disabled rows and rows without a column; OR joins; placeholders run across filters', () => {
		expect(where(f('n', '=', '1', false), f('', '=', '2')).sql).toBe('');
		const s = pg.buildWhereClause([f('n', '=', '1'), f('name', 'IN', 'a,b')], 'OR', columns);
		expect(s.sql).toBe(' WHERE "n" = $1 OR "name" IN ($2, $3)');
		const ms = adapterFor('mssql').buildWhereClause([f('n', '=', '1'), f('name', 'IN', 'a,b')], 'AND', columns);
		expect(ms.sql).toBe(' WHERE [n] = @P1 AND [name] IN (@P2, @P3)');
	});

	it('typed literals for script text', () => {
		expect(typedLiteral('12', 'int4')).toBe('12');
		expect(typedLiteral('12a', 'int4')).toBe("'12a'");
		expect(typedLiteral('0.30000000000000000001', 'numeric')).toBe('0.30000000000000000001');
		expect(typedLiteral('true', 'bool')).toBe('TRUE');
		expect(typedLiteral("it's", 'text')).toBe("'it''s'");
	});
});

describe('row statements', () => {
	const table = { schema: 'sales', name: 'orders' };
	it.each([
		['postgresql', 'UPDATE ONLY "sales"."orders" SET "note" = $1, "qty" = $2 WHERE "id" = $3', [null, 3, 7]],
		['mysql', 'UPDATE `shop`.`orders` SET `note` = ?, `qty` = ? WHERE `id` = ?', [null, 3, 7]],
		['mssql', 'UPDATE [shop].[sales].[orders] SET [note] = @P1, [qty] = @P2 WHERE [id] = @P3', [null, 3, 7]]
	])('update on %s binds NULL as a value and keys by the key columns', (engine, sql, params) => {
		const s = adapterFor(engine).buildUpdateRowQuery({
			table,
			database: 'shop',
			key: { id: 7 },
			values: { note: null, qty: '3' },
			columns: [{ name: 'qty', type: 'integer' }]
		});
		expect(s.sql).toBe(sql);
		expect(s.params.map((p) => p.value)).toEqual(params);
	});

	it('delete and insert; a NULL or missing key is refused', () => {
		const pg = adapterFor('postgresql');
		expect(pg.buildDeleteRowQuery({ table, key: { a: 1, b: 'x' } }).sql).toBe(
			'DELETE FROM ONLY "sales"."orders" WHERE "a" = $1 AND "b" = $2'
		);
		expect(pg.buildInsertRowQuery({ table, values: { note: "it's", qty: null } })).toEqual({
			sql: 'INSERT INTO "sales"."orders" ("note", "qty") VALUES ($1, $2)',
			params: [
				{ name: 'note', value: "it's" },
				{ name: 'qty', value: null }
			]
		});
		expect(() => pg.buildDeleteRowQuery({ table, key: { a: null } })).toThrow(/NULL/);
		expect(() => pg.buildDeleteRowQuery({ table, key: {} })).toThrow(/key/);
		expect(() => pg.buildInsertRowQuery({ table, values: {} })).toThrow('Cannot insert row with no data');
	});

	it.each(['LONGBLOB', 'MEDIUMBLOB', 'TINYBLOB', 'VARBINARY', 'BINARY'])(
		'a %s column whose result kind is bytes binds hex as bytes, in values and keys',
		(type) => {
			const my = adapterFor('mysql');
			const columns = [
				{ name: 'data', type, bytes: true },
				{ name: 'id', type: 'BINARY', bytes: true }
			];
			const update = my.buildUpdateRowQuery({ table, key: { id: '\\x0102' }, values: { data: '\\x0a0b0c' }, columns });
			expect(update.params).toEqual([
				{ name: 'data', value: '\\x0a0b0c', type: 'bytes' },
				{ name: 'id', value: '\\x0102', type: 'bytes' }
			]);
			expect(my.buildInsertRowQuery({ table, values: { data: '\\x0a0b0c' }, columns }).params[0]!.type).toBe('bytes');
			expect(my.buildDeleteRowQuery({ table, key: { id: '\\x0102' }, columns }).params[0]!.type).toBe('bytes');
			// Without the kind, a text that looks like hex stays text.
			expect(my.buildInsertRowQuery({ table, values: { data: '\\x0a' }, columns: [{ name: 'data', type: 'TEXT' }] }).params[0]!.type).toBeUndefined();
		}
	);

	it.each([
		['mariadb', 'DELETE FROM `orders` WHERE `k` = CAST(? AS FLOAT)'],
		['postgresql', 'DELETE FROM ONLY "sales"."orders" WHERE "k" = CAST($1 AS real)']
	])('a single-precision key on %s is compared as the float it holds', (engine, sql) => {
		const s = adapterFor(engine).buildDeleteRowQuery({ table, key: { k: 1.1 }, columns: [{ name: 'k', type: engine === 'mariadb' ? 'FLOAT' : 'real' }] });
		expect(s.sql).toBe(sql);
		expect(s.params[0]!.value).toBe(1.1);
	});

	it('a PostgreSQL schema-qualified table keeps schema and name apart, each quoted', () => {
		const pg = adapterFor('postgresql');
		expect(pg.quoteTableName({ schema: 'my.schema', name: 'a"b' })).toBe('"my.schema"."a""b"');
		expect(pg.scriptDistinct({ schema: 's', name: 't' }, 'c')).toBe('SELECT DISTINCT "c" FROM "s"."t"');
	});

	it('the key-value engine builds no row statements', () => {
		expect(() => adapterFor('redis').buildDeleteRowQuery({ table, key: { id: 1 } })).toThrow();
		expect(adapterFor('redis').supportsRowEditing).toBe(false);
	});
});

describe('counts and scripts', () => {
	it.each([
		['postgresql', 'materialized_view', 'DROP MATERIALIZED VIEW "s"."t"', 'TRUNCATE TABLE "s"."t"'],
		['postgresql', 'view', 'DROP VIEW "s"."t"', 'TRUNCATE TABLE "s"."t"'],
		['mysql', 'view', 'DROP VIEW `db`.`t`', 'TRUNCATE TABLE `db`.`t`'],
		['sqlite', 'table', 'DROP TABLE "t"', 'DELETE FROM "t"']
	])('copied scripts on %s for a %s run there', (engine, kind, drop, truncate) => {
		const a = adapterFor(engine);
		const table = a.hasSchemaSupport ? { schema: 's', name: 't' } : { name: 't' };
		expect(a.scriptDrop(table, kind, 'db')).toBe(drop);
		expect(a.scriptTruncate(table, 'db')).toBe(truncate);
	});

	it('count queries carry the filters as parameters', () => {
		const s = adapterFor('sqlite').buildCountQuery({ table: { name: 't' }, filters: [f('a', '=', 'x')] });
		expect(s).toEqual({ sql: 'SELECT COUNT(*) as count FROM "t" WHERE "a" = ?', params: [{ name: 'a', value: 'x' }] });
	});
	it('wraps a user statement for counting, trailing semicolon dropped', () => {
		expect(adapterFor('postgresql').wrapCountQuery('select * from t;  ')).toBe(
			'SELECT COUNT(*) as total FROM (\nselect * from t\n) as subquery'
		);
	});
	it.each([
		['cockroachdb', true, ['CREATE TABLE "b" AS TABLE "a"']],
		['cockroachdb', false, ['CREATE TABLE "b" (LIKE "a" INCLUDING ALL)']],
		['postgresql', false, ['CREATE TABLE "b" (LIKE "a" INCLUDING ALL)']],
		['mysql', true, ['CREATE TABLE `b` LIKE `a`', 'INSERT INTO `b` SELECT * FROM `a`']],
		['mssql', false, ['SELECT * INTO [dbo].[b] FROM [dbo].[a] WHERE 1=0']],
		['sqlite', false, ['CREATE TABLE "b" AS SELECT * FROM "a" WHERE 0']]
	])('clone on %s (data %s)', (engine, includeData, statements) => {
		expect(adapterFor(engine).buildCloneQuery({ name: 'a' }, { name: 'b' }, { includeData })).toEqual(statements);
	});
	it('clones a PostgreSQL table with data as its structure, then its rows through a block that names both exactly', () => {
		const source = { schema: "a.b 's'", name: 'x$copy$y' };
		const [like, copy, ...rest] = adapterFor('postgresql').buildCloneQuery(source, { schema: "a.b 's'", name: 'n "q"' }, { includeData: true });
		expect(rest).toEqual([]);
		expect(like).toBe(`CREATE TABLE "a.b 's'"."n ""q""" (LIKE "a.b 's'"."x$copy$y" INCLUDING ALL)`);
		// The names sit in string literals, and the dollar quote is one they do not hold.
		expect(copy).toMatch(/^DO \$copy1\$\n/);
		expect(copy?.endsWith('$copy1$')).toBe(true);
		expect(copy).toContain(`src regclass := '"a.b ''s''"."x$copy$y"'::regclass;`);
		expect(copy).toContain(`dst regclass := '"a.b ''s''"."n ""q"""'::regclass;`);
		expect(copy).toContain('OVERRIDING SYSTEM VALUE');
	});
});

describe('registry', () => {
	it.each([
		['postgresql', { hasSchemaSupport: true, hasSwitchableDatabases: true, sqlDialect: 'postgres' }],
		['cockroachdb', { hasSchemaSupport: true, hasSwitchableDatabases: false, truncateOptionKinds: ['cascade'] }],
		['mysql', { hasSchemaSupport: false, sqlDialect: 'mysql', truncateOptionKinds: ['disableFkChecks'] }],
		['sqlite', { hasDatabaseSelector: false, hasDatabaseConcept: false, sqlDialect: 'sqlite' }],
		['mssql', { sqlDialect: 'mssql', hasSwitchableDatabases: false }],
		['oracle', { sqlDialect: null }],
		['mongodb', { hasSchemaSupport: false, allowsCustomFilterColumn: true, defaultCreateObjectType: 'collection' }]
	])('%s flags', (engine, flags) => {
		expect(adapterFor(engine)).toMatchObject(flags);
	});
	it('unknown and missing types get the generic relational adapter', () => {
		expect(engineFor('neo4j').id).toBe('_sql-base');
		expect(adapterFor(undefined).escapeIdentifier('x')).toBe('`x`');
	});
	it('completion lists: keywords, functions and per-engine extras', () => {
		const pg = engineFor('postgresql').getCompletions();
		expect(pg.find((c) => c.label === 'SELECT')?.boost).toBe(0);
		expect(pg.find((c) => c.label === 'HAVING')?.boost).toBe(-1);
		expect(pg.some((c) => c.label === 'jsonb_build_object()')).toBe(true);
		expect(engineFor('mssql').getCompletions()).toHaveLength(74 + 52 + 32);
		expect(engineFor('sqlite').getCompletions()).toHaveLength(74 + 52);
	});
});

describe('document store text', () => {
	const mongo = adapterFor('mongodb');
	const q = (extra: Partial<DataQuery>) => mongo.buildFullDataQuery({ table: { name: 'users' }, limit: 10, offset: 20, ...extra }).sql;
	it.each([
		[[f('age', '>', '30')], 'db.users.find({ "age": { "$gt": 30 } }).skip(20).limit(10)'],
		[[f('_id', '=', '65a1b2c3d4e5f60718293a4b')], 'db.users.find({ "_id": { "$in": ["65a1b2c3d4e5f60718293a4b", ObjectId("65a1b2c3d4e5f60718293a4b")] } }).skip(20).limit(10)'],
		[[f('name', 'LIKE', 'a.b%')], 'db.users.find({ "name": { "$regex": "a\\\\.b.*", "$options": "i" } }).skip(20).limit(10)'],
		[[f('name', '=', 'x"y'), f('gone', 'not exists')], 'db.users.find({ "$and": [{ "name": "x\\"y" }, { "gone": { "$exists": false } }] }).skip(20).limit(10)'],
		[[f('n', 'IN', '1,a')], 'db.users.find({ "n": { "$in": [1, NumberDecimal("1"), "a"] } }).skip(20).limit(10)']
	])('%o', (filters, text) => {
		expect(q({ filters })).toBe(text);
	});
	it('sorts, counts and edits by _id', () => {
		expect(q({ sortColumn: 'age', sortDirection: 'desc' })).toBe('db.users.find({}).sort({ "age": -1 }).skip(20).limit(10)');
		expect(mongo.wrapCountQuery('db.users.find({ a: 1 }, { b: 1 });')).toBe('db.users.countDocuments({ a: 1 })');
		expect(mongo.wrapCountQuery('db.users.aggregate([{ $match: {} }])')).toBe('db.users.aggregate([{ $match: {} }, { "$count": "total" }])');
		expect(mongo.wrapCountQuery('db.users.aggregate([{ $out: "x" }])')).toBeNull();
		expect(
			mongo.buildUpdateRowQuery({ table: { name: 'users' }, key: { _id: 'abc' }, values: { n: '5' }, original: { n: { $numberLong: '4' } } }).sql
		).toBe('db.users.updateOne({ "_id": "abc" }, { "$set": { "n": {"$numberLong":"5"} } })');
		expect(() => mongo.buildDeleteRowQuery({ table: { name: 'users' }, key: { name: 'x' } })).toThrow('MongoDB delete requires _id field');
		expect(mongo.scriptSelect({ name: 'my-coll' })).toBe('db.getCollection("my-coll").find({})');
	});
});
