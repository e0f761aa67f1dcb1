import { describe, expect, test } from 'vitest';
import type { Component } from 'svelte';
import { render } from 'svelte/server';

// Components rendered with loosely typed props in these tests.
type AnyComponent = Component<Record<string, unknown>>;
import { Eye, FunctionSquare, Key, KeyRound, Pin, StickyNote, Table2 } from '@lucide/svelte';
import { ForeignKeyIcon, KeyIcon, NoteIcon, PinIcon, RoutineIcon, TableIcon, ViewIcon } from './index';

const svg = (component: unknown, props: Record<string, unknown>) =>
	render(component as AnyComponent, { props }).body.replace(/<!--[^]*?-->/g, '');

describe('fixed icons draw what the icon set draws', () => {
	const pairs: Array<[string, unknown, unknown]> = [
		['table', TableIcon, Table2],
		['view', ViewIcon, Eye],
		['routine', RoutineIcon, FunctionSquare],
		['pin', PinIcon, Pin],
		['key', KeyIcon, Key],
		['foreign key', ForeignKeyIcon, KeyRound],
		['note', NoteIcon, StickyNote]
	];
	test.each(pairs)('%s, hidden from assistive technology and named', (_name, fixed, theirs) => {
		for (const size of [10, 12]) {
			expect(svg(fixed, { size, class: 'shrink-0 text-primary' })).toBe(svg(theirs, { size, class: 'shrink-0 text-primary' }));
			expect(svg(fixed, { size, class: 'shrink-0', label: 'Named', testid: 'an-icon' })).toBe(
				svg(theirs, { size, class: 'shrink-0', 'aria-label': 'Named', 'data-testid': 'an-icon' })
			);
		}
	});
});
