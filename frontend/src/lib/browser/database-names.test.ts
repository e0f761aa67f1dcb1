import { describe, expect, it } from 'vitest';
import { canDropDatabase, canRenameDatabase } from './database-names';

describe('database picker guards', () => {
	it.each<[string, string, boolean]>([
		['shop', 'shop_2024', true],
		['shop', '  shop_2024 ', true],
		['shop', 'shop', false],
		['shop', '   ', false],
		['shop', ' shop ', false]
	])('rename %j to %j: %s', (from, to, ok) => {
		expect(canRenameDatabase(from, to)).toBe(ok);
	});

	it.each<[string, string, boolean]>([
		['Shop DB', 'Shop DB', true],
		['Shop DB', 'shop db', false],
		['Shop DB', 'Shop DB ', false],
		['Shop DB', 'Shop', false]
	])('drop %j after typing %j: %s', (name, typed, ok) => {
		expect(canDropDatabase(name, typed)).toBe(ok);
	});
});
