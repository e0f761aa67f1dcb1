import { describe, expect, it } from 'vitest';
import { prefixView } from './prefix-view';

describe('a view of the first items of a growing list', () => {
	it('reads as the list did when it was made, however the list grows', () => {
		const items = [1, 2, 3];
		const view = prefixView(items);
		items.push(4, 5);
		expect(view.length).toBe(3);
		expect([view[0], view[2], view[3]]).toEqual([1, 3, undefined]);
		expect([...view]).toEqual([1, 2, 3]);
		expect(view.map((n) => n * 2)).toEqual([2, 4, 6]);
		expect(view.slice(1)).toEqual([2, 3]);
		expect(view.indexOf(4)).toBe(-1);
		expect(view.includes(3)).toBe(true);
		expect(2 in view).toBe(true);
		expect(3 in view).toBe(false);
		expect(Object.keys(view)).toEqual(['0', '1', '2']);
		expect(JSON.stringify(view)).toBe('[1,2,3]');
		expect(Array.isArray(view)).toBe(true);
		expect(view).toEqual([1, 2, 3]);
	});

	it('takes a shorter length, and never one past the list', () => {
		const items = ['a', 'b', 'c'];
		expect([...prefixView(items, 2)]).toEqual(['a', 'b']);
		expect(prefixView(items, 9).length).toBe(3);
		expect(prefixView(items, -1).length).toBe(0);
	});

	it('refuses writes, leaving the list alone', () => {
		const items = [1, 2];
		const view = prefixView(items) as number[];
		expect(() => {
			'use strict';
			view.push(3);
		}).toThrow(TypeError);
		expect(() => {
			view[0] = 9;
		}).toThrow(TypeError);
		expect(items).toEqual([1, 2]);
	});
});
