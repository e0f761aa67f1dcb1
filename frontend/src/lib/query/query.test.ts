import { describe, expect, it } from 'vitest';
import {
	countLabel,
	estimateInForce,
	lastPage,
	pageAfterSizeChange,
	pageForOffset,
	queryTabTotal,
	rangeLabel,
	tableTotals
} from './paging';
import {
	blankCommentsAndLiterals,
	countQueryId,
	guessLanguage,
	languageMismatch,
	pageQueryId,
	pagingState,
	queryHash,
	queryTabId,
	sessionIdFor
} from './query-text';

describe('query ids', () => {
	it.each([
		[() => pageQueryId('tab-1', 1700000000000), /^page-tab-1-1700000000000-[0-9a-z]{7}$/],
		[() => countQueryId('tab-1', 1700000000000), /^count-tab-1-1700000000000-[0-9a-z]{7}$/],
		[() => sessionIdFor('tab-1', 1700000000000), /^session-tab-1-1700000000000$/],
		[() => queryTabId('c-9', 1700000000000), /^query-c-9-1700000000000-[0-9a-z]{9}$/]
	])('%#', (make, pattern) => {
		expect(make()).toMatch(pattern);
	});
	it('two ids made in the same millisecond differ', () => {
		expect(pageQueryId('t', 1)).not.toBe(pageQueryId('t', 1));
	});
});

describe('hash', () => {
	it('FNV-1a over the collapsed text', () => {
		expect(queryHash('')).toBe('811c9dc5');
		expect(queryHash('a')).toBe('e40c292c');
		expect(queryHash('  select\n\t1 ')).toBe(queryHash('select 1'));
		expect(queryHash('select 1')).not.toBe(queryHash('select 2'));
	});
});

describe('paging on or off', () => {
	// `statements`: the core's count of the text's statements (null while not known).
	it.each([
		['select * from t', true, 1, undefined, { off: false }],
		['select * from t LIMIT 5', true, 1, undefined, { off: true, reason: null }],
		['select * from t fetch  next 5 rows only', true, 1, undefined, { off: true, reason: null }],
		["select 'limit' as x -- offset\n from t /* fetch first */", true, 1, undefined, { off: false }],
		['select $tag$ limit $tag$, "offset" from t', true, 1, undefined, { off: false }],
		['select 1; select 2;', true, 2, undefined, { off: true, reason: "multi-statement queries don't paginate" }],
		// The count is the core's: a ';' the page would have split on is not its business.
		["select ';' from t;", true, 1, undefined, { off: false }],
		['select 1; select 2', true, null, undefined, { off: false }],
		['update t set a = 1', true, 1, false, { off: true, reason: 'query has side effects' }],
		['db.c.find({}).limit(5)', false, null, true, { off: false }]
	])('%s', (sql, sqlEngine, statements, isReadOnly, state) => {
		expect(pagingState({ sql, sqlEngine, statements, isReadOnly })).toEqual(state);
	});
	it('blanks keep the text length', () => {
		const text = "a 'b''c' -- d\ne";
		expect(blankCommentsAndLiterals(text)).toHaveLength(text.length);
	});
});

describe('language of the text', () => {
	it.each([
		['db.users.find({})', 'mongodb'],
		['db . users . aggregate([])', 'mongodb'],
		['db.getCollection("x").find()', 'mongodb'],
		['  WITH x AS (select 1) select * from x', 'sql'],
		['GET key', null],
		['show dbs', 'mongodb'],
		['show collections;', 'mongodb'],
		['  show  collections\n', 'mongodb'],
		['show databases', null],
		['SHOW DATABASES', 'sql'],
		['SHOW TABLES', 'sql'],
		['show tables', 'sql'],
		['db.getCollectionNames()', 'mongodb'],
		['db.system.users.find()', 'mongodb'],
		["db['order-items'].find()", 'mongodb'],
		['db.runCommand({ping: 1})', 'mongodb']
	])('%s', (text, language) => {
		expect(guessLanguage(text)).toBe(language);
	});
	it('a MongoDB text in an SQL tab on PostgreSQL is a mismatch', () => {
		expect(languageMismatch('sql', 'sql', 'db.users.find({})')).toMatch(/^This looks like a MongoDB query/);
		expect(languageMismatch('mongodb', 'sql', 'x')).toMatch(/^This query is written in MongoDB; the active connection is SQL/);
		expect(languageMismatch('sql', 'sql', 'select 1')).toBeNull();
		// The shell's listings run on a MongoDB connection; lower-case SHOW DATABASES still runs on MySQL.
		expect(languageMismatch('mongodb', 'mongodb', 'show dbs')).toBeNull();
		expect(languageMismatch('mongodb', 'mongodb', 'show collections')).toBeNull();
		expect(languageMismatch('sql', 'sql', 'show databases')).toBeNull();
	});
});

describe('page arithmetic', () => {
	it('page size 500 → 100 on page 3 lands on page 11 (offset 1,000 stays first)', () => {
		expect(pageAfterSizeChange(3, 500, 100)).toBe(11);
		expect(pageForOffset(1000, 100)).toBe(11);
		expect(pageAfterSizeChange(11, 100, 500)).toBe(3);
		expect(pageAfterSizeChange(1, 500, 10)).toBe(1);
	});
	it.each([
		[{ page: 1, pageSize: 500, rowsInPage: 120 }, 120],
		[{ page: 3, pageSize: 500, rowsInPage: 500 }, 1500],
		[{ page: 3, pageSize: 500, rowsInPage: 7 }, 1007],
		[{ page: 3, pageSize: 500, rowsInPage: 500, actualCount: 4321 }, 4321]
	])('query tab total %o', (input, total) => {
		expect(queryTabTotal(input)).toBe(total);
	});
	it('table totals: a short page makes the total exact; a full page without estimate is not', () => {
		const none = { total: 0, exact: false };
		expect(tableTotals({ offset: 0, rows: 30, pageSize: 50, previous: none })).toEqual({ total: 30, exact: true });
		expect(tableTotals({ offset: 0, rows: 50, pageSize: 50, previous: none })).toEqual({ total: 50, exact: false });
		expect(tableTotals({ offset: 0, rows: 50, pageSize: 50, previous: none, estimate: 900 })).toEqual({ total: 900, exact: false });
		expect(tableTotals({ offset: 50, rows: 10, pageSize: 50, previous: { total: 70, exact: true } })).toEqual({ total: 70, exact: true });
		expect(countLabel({ total: 50, exact: false, shortPage: false, page: 1, pageSize: 50 })).toBe('of 51+');
		expect(countLabel({ total: 50, exact: false, shortPage: false, estimate: 12000, page: 1, pageSize: 50 })).toBe('of ~12,000');
		expect(countLabel({ total: 1050, exact: true, shortPage: false, page: 3, pageSize: 500 })).toBe('of 1,050');
	});
	// A 1,000,000-row table (estimate ~1,000,000) filtered to 10,000 matches, page size 500.
	it.each([
		['unfiltered: the estimate shows and pages', false, 500, { total: 1_000_000, exact: false }, 'of ~1,000,000'],
		['filtered, full page: no estimate, "n+"', true, 500, { total: 500, exact: false }, 'of 501+'],
		['filtered, short page: the filter\'s own count', true, 37, { total: 37, exact: true }, 'of 37']
	])('estimate after a filter — %s', (_, filtered, rows, totals, label) => {
		const estimate = estimateInForce(1_000_000, filtered);
		const t = tableTotals({ offset: 0, rows, pageSize: 500, previous: { total: 0, exact: false }, estimate });
		expect(t).toEqual(totals);
		expect(countLabel({ ...t, shortPage: rows < 500, estimate, page: 1, pageSize: 500 })).toBe(label);
		expect(Math.ceil(Math.max(t.total, estimate ?? 0) / 500)).toBe(filtered ? 1 : 2000);
	});
	it('last page of 1,050 rows at 500 shows rows 551-1,050; 1,000 rows is page 2 without override', () => {
		expect(lastPage(1050, 500)).toEqual({ page: 3, offsetOverride: 550 });
		expect(rangeLabel(550, 500)).toBe('551-1,050');
		expect(lastPage(1000, 500)).toEqual({ page: 2, offsetOverride: null });
		expect(lastPage(0, 500)).toEqual({ page: 1, offsetOverride: null });
		expect(rangeLabel(0, 0)).toBe('0');
	});
});
