import { describe, expect, it } from 'vitest';
import { adapterFor } from '$lib/engines/registry';
import { cloneBlockReason, clonePlan, clonePreview, runClone, tableCount, DEFAULT_CLONE_SUFFIX } from './clone';

const users = { name: 'users', schema: 'public', type: 'table' };
const orders = { name: 'orders', schema: 'sales', type: 'table' };
const dotted = { name: 'a.b "c"', schema: 'sales', type: 'table' };

describe('clone plan', () => {
	it.each([
		['mysql', true, ['CREATE TABLE `users_copy` LIKE `users`', 'INSERT INTO `users_copy` SELECT * FROM `users`']],
		['postgresql', false, ['CREATE TABLE "public"."users_copy" (LIKE "public"."users" INCLUDING ALL)']],
		['sqlite', true, ['CREATE TABLE "users_copy" AS SELECT * FROM "users"']]
	])('one table on %s (data %s) with the default suffix', (engine, includeData, statements) => {
		const source = engine === 'postgresql' ? users : { name: 'users' };
		const plan = clonePlan(adapterFor(engine), [source], { newName: 'users' + DEFAULT_CLONE_SUFFIX, suffix: DEFAULT_CLONE_SUFFIX }, includeData);
		expect(plan[0]!.statements).toEqual(statements);
	});

	it('a typed new name is the name, not the source plus what was left of it', () => {
		const plan = clonePlan(adapterFor('postgresql'), [users], { newName: '  accounts ', suffix: DEFAULT_CLONE_SUFFIX }, false);
		expect(plan[0]!.target).toEqual({ schema: 'public', name: 'accounts' });
	});

	it('keeps each clone in its source schema and quotes every part apart', () => {
		const plan = clonePlan(adapterFor('postgresql'), [dotted, orders], { suffix: '_bak' }, false);
		expect(plan.map((p) => p.target)).toEqual([
			{ schema: 'sales', name: 'a.b "c"_bak' },
			{ schema: 'sales', name: 'orders_bak' }
		]);
		expect(plan[0]!.statements).toEqual(['CREATE TABLE "sales"."a.b ""c""_bak" (LIKE "sales"."a.b ""c""" INCLUDING ALL)']);
		expect(clonePreview(plan)).toBe(
			'CREATE TABLE "sales"."a.b ""c""_bak" (LIKE "sales"."a.b ""c""" INCLUDING ALL)' +
				';\n\n' +
				'CREATE TABLE "sales"."orders_bak" (LIKE "sales"."orders" INCLUDING ALL)'
		);
	});

	it('joins one table’s statements with ";" and a line break', () => {
		const plan = clonePlan(adapterFor('mysql'), [{ name: 'a' }, { name: 'b' }], { suffix: '_c' }, true);
		expect(clonePreview(plan)).toBe(
			'CREATE TABLE `a_c` LIKE `a`;\nINSERT INTO `a_c` SELECT * FROM `a`;\n\nCREATE TABLE `b_c` LIKE `b`;\nINSERT INTO `b_c` SELECT * FROM `b`'
		);
	});

	it.each([
		['a blank name', [users], { newName: '   ', suffix: '' }, 'Enter a name for the copy'],
		['the source’s own name', [users], { newName: 'users', suffix: '' }, 'The copy needs a name other than its source'],
		['an empty suffix for several', [users, orders], { suffix: '' }, 'The copy needs a name other than its source'],
		['nothing when every copy has a name of its own', [users, orders], { suffix: '_copy' }, null]
	])('blocks %s', (_what, sources, naming, reason) => {
		expect(cloneBlockReason(clonePlan(adapterFor('mysql'), sources, naming, false))).toBe(reason);
	});

	it('refuses two clones that would share one name', () => {
		const plan = clonePlan(adapterFor('mysql'), [{ name: 'a' }, { name: 'a' }], { suffix: '_x' }, false);
		expect(cloneBlockReason(plan)).toBe('Two copies would get the same name');
	});
});

describe('clone run', () => {
	it('goes on after a failing table and stops only that table’s statements', async () => {
		const plan = clonePlan(adapterFor('mysql'), [{ name: 'a' }, { name: 'b' }, { name: 'c' }], { suffix: '_copy' }, true);
		const ran: string[] = [];
		const outcome = await runClone(plan, async (sql) => {
			if (sql.startsWith('CREATE TABLE `b_copy`')) throw { code: 'QUERY_001', message: "Table 'b_copy' already exists" };
			ran.push(sql);
		});
		expect(outcome.cloned.map((c) => c.target.name)).toEqual(['a_copy', 'c_copy']);
		expect(outcome.failed).toEqual([{ item: plan[1], reason: "Table 'b_copy' already exists" }]);
		expect(ran).toEqual([
			'CREATE TABLE `a_copy` LIKE `a`',
			'INSERT INTO `a_copy` SELECT * FROM `a`',
			'CREATE TABLE `c_copy` LIKE `c`',
			'INSERT INTO `c_copy` SELECT * FROM `c`'
		]);
	});

	it('counts tables in words', () => {
		expect([tableCount(1), tableCount(2)]).toEqual(['1 table', '2 tables']);
	});
});
