import { describe, expect, it } from 'vitest';
import { applyOutcome, canSubmit, summarize } from './apply';
import { StructureChangeStore, newItem } from './change-store.svelte';
import { generateDocumentIndexDdl, generateRelationalDdl, isDestructiveStatement, isUnsupportedStatement } from './ddl';
import { parseIndexKeys } from './index-keys';
import { emptyChanges, type ColumnItem, type RelationalStructure, type StructureChanges, type TriggerItem } from './types';

const col = (name: string, extra: Partial<ColumnItem> = {}): ColumnItem => ({ name, dataType: 'int', nullable: true, defaultValue: null, ...extra });

const original: RelationalStructure = {
	columns: [col('id', { nullable: false, isPrimaryKey: true }), col('note', { dataType: 'text', comment: 'old' }), col('qty', { defaultValue: '1' })],
	indexes: [{ name: 'idx_note', columns: ['note'], isUnique: false }],
	foreignKeys: [{ name: 'fk_c', columns: ['cid'], referencedTable: 'customers', referencedColumns: ['id'] }],
	triggers: [
		{ name: 'trg_a', event: 'INSERT', timing: 'BEFORE', enabled: true, definition: 'CREATE TRIGGER trg_a BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION f()' }
	],
	checkConstraints: [{ name: 'chk_q', expression: 'qty > 0' }]
};

function changes(edit: (c: StructureChanges) => void): StructureChanges {
	const c = emptyChanges();
	edit(c);
	return c;
}

const T = { name: 't' };
const SALES = { schema: 'sales', name: 'orders' };

describe('relational statements per engine and change kind', () => {
	const cases: Array<[string, string, StructureChanges, { schema?: string; name: string }, string[], RelationalStructure?]> = [
		[
			'added column, PostgreSQL',
			'postgresql',
			changes((c) => c.columns.added.push(col('age', { nullable: false, defaultValue: '0' }))),
			T,
			['ALTER TABLE "t" ADD COLUMN "age" int NOT NULL DEFAULT 0;']
		],
		[
			'added column, MySQL literal default is quoted',
			'mysql',
			changes((c) => c.columns.added.push(col('age', { nullable: false, defaultValue: "0'\\", defaultKind: 'literal' }))),
			T,
			["ALTER TABLE `t` ADD COLUMN `age` int NOT NULL DEFAULT '0''\\\\';"]
		],
		[
			'added column, MySQL expression default as typed',
			'mariadb',
			changes((c) => c.columns.added.push(col('at', { dataType: 'datetime', defaultValue: 'CURRENT_TIMESTAMP', defaultKind: 'expression' }))),
			T,
			['ALTER TABLE `t` ADD COLUMN `at` datetime DEFAULT CURRENT_TIMESTAMP;']
		],
		['added column, SQL Server', 'mssql', changes((c) => c.columns.added.push(col('a'))), T, ['ALTER TABLE [t] ADD [a] int;']],
		[
			'schema and name quoted apart',
			'postgresql',
			changes((c) => c.columns.removed.push('note')),
			SALES,
			['ALTER TABLE "sales"."orders" DROP COLUMN "note";']
		],
		[
			'quotes inside names are doubled',
			'postgresql',
			changes((c) => c.columns.removed.push('we"ird name')),
			{ schema: 'my.schema', name: 'a "b"' },
			['ALTER TABLE "my.schema"."a ""b""" DROP COLUMN "we""ird name";']
		],
		[
			'PostgreSQL modified column in order: type, null, default, rename, comment under the new name',
			'postgresql',
			changes((c) => (c.columns.modified.note = { dataType: 'varchar(20)', nullable: false, defaultValue: "'x'", name: 'memo', comment: "it's" })),
			T,
			[
				'ALTER TABLE "t" ALTER COLUMN "note" TYPE varchar(20) USING "note"::varchar(20);',
				'ALTER TABLE "t" ALTER COLUMN "note" SET NOT NULL;',
				`ALTER TABLE "t" ALTER COLUMN "note" SET DEFAULT 'x';`,
				'ALTER TABLE "t" RENAME COLUMN "note" TO "memo";',
				`COMMENT ON COLUMN "t"."memo" IS 'it''s';`
			]
		],
		[
			'PostgreSQL default dropped and comment cleared',
			'postgresql',
			changes((c) => {
				c.columns.modified.qty = { defaultValue: '' };
				c.columns.modified.note = { comment: '' };
			}),
			T,
			['ALTER TABLE "t" ALTER COLUMN "qty" DROP DEFAULT;', 'COMMENT ON COLUMN "t"."note" IS NULL;']
		],
		[
			'MySQL rename keeps the definition through CHANGE COLUMN',
			'mysql',
			changes((c) => (c.columns.modified.note = { name: 'memo' })),
			T,
			["ALTER TABLE `t` CHANGE COLUMN `note` `memo` text COMMENT 'old';"]
		],
		[
			'MariaDB: a default reported already quoted is kept as reported; a new one is quoted once',
			'mariadb',
			changes((c) => {
				c.columns.modified.note = { name: 'memo' };
				c.columns.modified.qty = { nullable: false };
			}),
			T,
			["ALTER TABLE `t` CHANGE COLUMN `note` `memo` varchar(9) NOT NULL DEFAULT 'it''s' COMMENT 'old';", "ALTER TABLE `t` MODIFY COLUMN `qty` int NOT NULL DEFAULT 'x''y';"],
			{ ...original, columns: [col('note', { dataType: 'varchar(9)', nullable: false, defaultValue: "'it''s'", comment: 'old' }), col('qty', { defaultValue: "x'y", defaultKind: 'literal' })] }
		],
		[
			'MySQL type change is MODIFY COLUMN with the whole definition',
			'mariadb',
			changes((c) => (c.columns.modified.id = { dataType: 'bigint' })),
			T,
			['ALTER TABLE `t` MODIFY COLUMN `id` bigint NOT NULL;']
		],
		[
			'SQLite rename',
			'sqlite',
			changes((c) => (c.columns.modified.note = { name: 'memo' })),
			T,
			['ALTER TABLE "t" RENAME COLUMN "note" TO "memo";']
		],
		[
			'SQLite rename and type change',
			'sqlite',
			changes((c) => (c.columns.modified.note = { name: 'memo', dataType: 'blob' })),
			T,
			[
				'ALTER TABLE "t" RENAME COLUMN "note" TO "memo";',
				' UNSUPPORTED: Column type/constraint changes on note are not supported on SQLite (they require table recreation).'
			]
		],
		[
			'SQL Server type, default and rename',
			'mssql',
			changes((c) => (c.columns.modified.qty = { dataType: 'bigint', defaultValue: '2', name: "q'ty" })),
			{ schema: 'dbo', name: 't' },
			[
				'ALTER TABLE [dbo].[t] ALTER COLUMN [qty] bigint NULL;',
				' UNSUPPORTED: Changing the default on qty is not supported on SQL Server here (edit the DEFAULT constraint via the query editor).',
				"EXEC sp_rename '[dbo].[t].[qty]', 'q''ty', 'COLUMN';"
			]
		],
		[
			'PostgreSQL index keeps its type, condition and schema',
			'postgresql',
			changes((c) => {
				c.indexes.added.push({ name: 'idx_doc', columns: ['doc'], isUnique: false, indexType: 'GIN' });
				c.indexes.added.push({ name: 'idx_u', columns: ['a', 'b'], isUnique: true, indexType: 'btree', condition: 'a > 0' });
				c.indexes.removed.push('idx_note');
			}),
			SALES,
			[
				'CREATE INDEX "idx_doc" ON "sales"."orders" USING gin ("doc");',
				'CREATE UNIQUE INDEX "idx_u" ON "sales"."orders" ("a", "b") WHERE a > 0;',
				'DROP INDEX "sales"."idx_note";'
			]
		],
		[
			'MySQL index types',
			'mysql',
			changes((c) => {
				c.indexes.added.push({ name: 'ft', columns: ['body'], isUnique: false, indexType: 'FULLTEXT' });
				c.indexes.added.push({ name: 'sp', columns: ['g'], isUnique: false, indexType: 'SPATIAL' });
				c.indexes.added.push({ name: 'h', columns: ['k'], isUnique: true, indexType: 'Hash' });
				c.indexes.removed.push('idx_note');
			}),
			T,
			[
				'CREATE FULLTEXT INDEX `ft` ON `t` (`body`);',
				'CREATE SPATIAL INDEX `sp` ON `t` (`g`);',
				'CREATE UNIQUE INDEX `h` ON `t` (`k`) USING HASH;',
				'DROP INDEX `idx_note` ON `t`;'
			]
		],
		[
			'foreign keys: actions normalised, NO ACTION and unknown ones left out',
			'postgresql',
			changes((c) => {
				c.foreignKeys.added.push({ name: 'fk1', columns: ['cid'], referencedTable: 'public.customers', referencedColumns: ['id'], onDelete: ' cascade ', onUpdate: 'NO ACTION' });
				c.foreignKeys.added.push({ name: 'fk2', columns: ['x'], referencedTable: 'other', referencedColumns: ['y'], onDelete: 'EXPLODE', onUpdate: 'set null' });
				c.foreignKeys.removed.push('fk_c');
			}),
			T,
			[
				'ALTER TABLE "t" ADD CONSTRAINT "fk1" FOREIGN KEY ("cid") REFERENCES "public"."customers" ("id") ON DELETE CASCADE;',
				'ALTER TABLE "t" ADD CONSTRAINT "fk2" FOREIGN KEY ("x") REFERENCES "other" ("y") ON UPDATE SET NULL;',
				'ALTER TABLE "t" DROP CONSTRAINT "fk_c";'
			]
		],
		['MySQL drops a foreign key by name', 'mysql', changes((c) => c.foreignKeys.removed.push('fk_c')), T, ['ALTER TABLE `t` DROP FOREIGN KEY `fk_c`;']],
		[
			'triggers: added, bad timing, SQLite drop takes no table',
			'sqlite',
			changes((c) => {
				c.triggers.added.push({ name: 'trg_n', event: 'update', timing: 'after', definition: 'BEGIN SELECT 1; END;;' });
				c.triggers.added.push({ name: 'trg_bad', event: 'MERGE', timing: 'AFTER', definition: '' });
				c.triggers.removed.push('trg_a');
			}),
			T,
			[
				'CREATE TRIGGER "trg_n" AFTER UPDATE ON "t" FOR EACH ROW BEGIN SELECT 1; END;',
				' UNSUPPORTED: Trigger trg_bad has an unrecognized timing (AFTER) or event (MERGE).',
				'DROP TRIGGER "trg_a";'
			]
		],
		['PostgreSQL drops a trigger on its table', 'postgresql', changes((c) => c.triggers.removed.push('trg_a')), SALES, ['DROP TRIGGER "trg_a" ON "sales"."orders";']],
		[
			'PostgreSQL trigger only disabled',
			'postgresql',
			changes((c) => (c.triggers.modified.trg_a = { enabled: false })),
			T,
			['ALTER TABLE "t" DISABLE TRIGGER "trg_a";']
		],
		[
			'PostgreSQL trigger rebuilt with new timing, events and name',
			'postgresql',
			changes((c) => (c.triggers.modified.trg_a = { timing: 'AFTER', event: 'insert or update', name: 'trg b' })),
			T,
			['DROP TRIGGER "trg_a" ON "t";', 'CREATE TRIGGER "trg b" AFTER INSERT OR UPDATE ON public.t FOR EACH ROW EXECUTE FUNCTION f();']
		],
		[
			'checks with and without a name',
			'mysql',
			changes((c) => {
				c.checkConstraints.added.push({ name: 'chk_n', expression: 'qty < 10' });
				c.checkConstraints.added.push({ name: '', expression: 'qty <> 5' });
				c.checkConstraints.removed.push('chk_q');
			}),
			T,
			['ALTER TABLE `t` ADD CONSTRAINT `chk_n` CHECK (qty < 10);', 'ALTER TABLE `t` ADD CHECK (qty <> 5);', 'ALTER TABLE `t` DROP CHECK `chk_q`;']
		]
	];
	it.each(cases)('%s', (_label, engine, c, table, expected, loaded) => {
		expect(generateRelationalDdl(c, table, engine, loaded ?? original)).toEqual(expected);
	});

	it('writes nothing for a modification of an item that is not in the loaded structure', () => {
		expect(generateRelationalDdl(changes((c) => (c.columns.modified.gone = { name: 'x' })), T, 'postgresql', original)).toEqual([]);
	});

	it('refuses a PostgreSQL trigger whose stored text it cannot rebuild', () => {
		const odd: TriggerItem = { name: 'trg_a', event: 'INSERT', timing: 'BEFORE', definition: 'something else' };
		const out = generateRelationalDdl(changes((c) => (c.triggers.modified.trg_a = { timing: 'AFTER' })), T, 'postgresql', { ...original, triggers: [odd] });
		expect(out).toHaveLength(1);
		expect(out[0]).toMatch(/^ UNSUPPORTED: Cannot rebuild trigger trg_a/);
	});
});

describe('statement classes', () => {
	it.each([
		['ALTER TABLE "t" DROP COLUMN "a";', true],
		['alter table t  drop\n constraint x', true],
		['ALTER TABLE "t" ALTER COLUMN "a" TYPE int USING "a"::int;', true],
		['ALTER TABLE t ALTER COLUMN a SET DATA TYPE int', true],
		['ALTER TABLE `t` MODIFY COLUMN `a` int;', true],
		['ALTER TABLE `t` CHANGE COLUMN `a` `b` int;', true],
		['DROP INDEX "i";', true],
		['db.getCollection("c").dropIndex ("x");', true],
		['ALTER TABLE "t" ADD COLUMN "drop_column" int;', false],
		['ALTER TABLE "t" RENAME COLUMN "a" TO "b";', false],
		[' UNSUPPORTED: DROP COLUMN cannot run', false]
	])('%s → destructive %s', (text, expected) => {
		expect(isDestructiveStatement(text)).toBe(expected);
	});

	it('knows unsupported statements by their marker', () => {
		expect(isUnsupportedStatement(' UNSUPPORTED: no')).toBe(true);
		expect(isUnsupportedStatement('SELECT 1')).toBe(false);
	});
});

describe('document index statements and keys', () => {
	it('creates, rebuilds and drops indexes', () => {
		const c = emptyChanges();
		c.mongoIndexes.added.push({ name: 'by_a', keys: [{ field: 'a', direction: 1 }, { field: 'b', direction: 'text' }], unique: true, sparse: false, expireAfterSeconds: 60 });
		c.mongoIndexes.modified.by_z = { unique: true };
		c.mongoIndexes.modified.ghost = { unique: true };
		c.mongoIndexes.removed.push('old "one"');
		const out = generateDocumentIndexDdl(c, 'my"coll', [{ name: 'by_z', keys: [{ field: 'z', direction: -1 }] }]);
		expect(out).toEqual([
			'db.getCollection("my\\"coll").createIndex({"a":1,"b":"text"}, {"name":"by_a","unique":true,"expireAfterSeconds":60});',
			'db.getCollection("my\\"coll").dropIndex("by_z");',
			'db.getCollection("my\\"coll").createIndex({"z":-1}, {"name":"by_z","unique":true});',
			' UNSUPPORTED: MongoDB index "ghost" cannot be modified - its original definition was not found (reload the structure and retry).',
			'db.getCollection("my\\"coll").dropIndex("old \\"one\\"");'
		]);
	});

	it.each([
		['a:1, b:-1, c:TEXT', { ok: true, keys: [{ field: 'a', direction: 1 }, { field: 'b', direction: -1 }, { field: 'c', direction: 'text' }] }],
		['', { ok: false, message: 'Enter at least one key (e.g. field:1).' }],
		['a', { ok: false, message: '"a" is missing a ":value" (use e.g. field:1).' }],
		[':1', { ok: false, message: '":1" is missing a field name before ":".' }],
		['a:', { ok: false, message: 'Field "a" is missing a value after ":".' }],
		['a:1, a:-1', { ok: false, message: 'Field "a" appears more than once (each field may be used at most once).' }],
		['a:2', { ok: false, message: 'Field "a" has an invalid direction "2" (use 1 or -1).' }],
		['a:up', { ok: false, message: 'Field "a" has an unknown type "up" (use 1, -1, text, 2dsphere, 2d, or hashed).' }]
	])('keys %j', (text, expected) => {
		expect(parseIndexKeys(text)).toEqual(expected);
	});
});

describe('the change store', () => {
	function loaded() {
		const s = new StructureChangeStore();
		s.initRelational(structuredClone(original));
		return s;
	}

	it('drops a modification and its history entry when a column is edited back', () => {
		const s = loaded();
		s.modify('Column', 'note', { dataType: 'varchar(10)' });
		s.modify('Column', 'note', { nullable: false });
		expect(s.changeCount).toBe(1);
		expect(s.changeHistory).toHaveLength(1);
		s.modify('Column', 'note', { dataType: 'text', nullable: true });
		expect(s.changeCount).toBe(0);
		expect(s.changeHistory).toHaveLength(0);
		expect(s.hasChanges).toBe(false);
	});

	it('leaves nothing behind when an added item is removed', () => {
		const s = loaded();
		s.add('Column', newItem('Column', 3));
		s.modify('Column', 'new_column_4', { name: 'age' });
		s.remove('Column', 'age');
		expect(s.changeCount).toBe(0);
		expect(s.changeHistory).toHaveLength(0);
		expect(generateRelationalDdl(s.snapshot(), T, 'postgresql', original)).toEqual([]);
	});

	it('rolls back newest first and answers each target', () => {
		const s = loaded();
		s.add('Index', { name: 'idx_x', columns: ['a'], isUnique: false });
		s.modify('Column', 'note', { name: 'memo' });
		s.remove('ForeignKey', 'fk_c');
		expect(s.changesPerSubTab).toEqual({ columns: 1, indexes: 1, foreignKeys: 1, triggers: 0, checks: 0 });
		expect(s.getMergedColumns().map((c) => c.name)).toEqual(['id', 'memo', 'qty']);
		expect(s.rollbackLastChange()).toBe('fk_c');
		expect(s.changes.foreignKeys.removed).toEqual([]);
		expect(s.rollbackLastChange()).toBe('note');
		expect(s.changes.columns.modified).toEqual({});
		expect(s.rollbackLastChange()).toBe('idx_x');
		expect(s.changes.indexes.added).toEqual([]);
		expect(s.rollbackLastChange()).toBeNull();
	});

	it('keeps removed originals listed and the list order: originals, then added', () => {
		const s = loaded();
		s.add('Column', col('z'));
		s.modify('Column', 'qty', { nullable: false });
		s.remove('Column', 'qty');
		expect(s.changes.columns.modified).toEqual({});
		expect(s.getMergedColumns().map((c) => [c.name, c.originalName])).toEqual([
			['id', 'id'],
			['note', 'note'],
			['qty', 'qty'],
			['z', null]
		]);
		expect(s.isRemoved('Column', 'qty')).toBe(true);
	});

	it('compares list fields element by element', () => {
		const s = loaded();
		s.modify('Index', 'idx_note', { columns: ['note'] });
		expect(s.hasChanges).toBe(false);
		s.modify('Index', 'idx_note', { columns: ['note', 'id'] });
		expect(s.hasChanges).toBe(true);
	});
});

describe('preview and apply outcome', () => {
	it('asks for acknowledgement only when something destructive and nothing unsupported is listed', () => {
		const drop = ['ALTER TABLE "t" DROP COLUMN "a";'];
		expect(summarize(drop)).toMatchObject({ runnable: 1, destructive: 1, needsAcknowledgement: true, countLabel: '1 DDL statement to execute' });
		expect(canSubmit(summarize(drop), false)).toBe(false);
		expect(canSubmit(summarize(drop), true)).toBe(true);
		const blocked = [...drop, ' UNSUPPORTED: no'];
		expect(summarize(blocked)).toMatchObject({ runnable: 1, unsupported: 1, needsAcknowledgement: false });
		expect(canSubmit(summarize(blocked), true)).toBe(false);
		expect(canSubmit(summarize([]), true)).toBe(false);
	});

	it.each([
		[{ success: true, statementsExecuted: 2, statementsTotal: 2, failedStatementIndex: null, error: null }, 'success', 'Structure changes applied', undefined],
		[
			{ success: false, statementsExecuted: 2, statementsTotal: 5, failedStatementIndex: 2, error: 'boom' },
			'partial',
			'Structure changes partially applied',
			'2 of 5 statements ran before an error (statement 3 of 5): boom. Reloading structure.'
		],
		[
			{ success: false, statementsExecuted: 2, statementsTotal: 5, failedStatementIndex: 2, error: 'boom', rolledBack: true },
			'failed',
			'Failed to apply structure changes',
			'boom (statement 3 of 5). The changes were rolled back: nothing was changed.'
		],
		[{ success: false, statementsExecuted: 0, statementsTotal: 1, failedStatementIndex: 0, error: null }, 'failed', 'Failed to apply structure changes', 'Unknown error (statement 1 of 1)']
	] as const)('%j', (result, kind, title, message) => {
		const outcome = applyOutcome(result);
		expect(outcome.kind).toBe(kind);
		expect(outcome.title).toBe(title);
		expect(outcome.message).toBe(message);
		expect(outcome.keepChanges).toBe(kind !== 'success');
	});
});
