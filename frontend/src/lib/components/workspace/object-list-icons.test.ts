import { describe, expect, test } from 'vitest';
import type { Component } from 'svelte';
import { render } from 'svelte/server';

// Components rendered with loosely typed props in these tests.
type AnyComponent = Component<Record<string, unknown>>;
import { Eye, FunctionSquare, Pin, Table2 } from '@lucide/svelte';
import ObjectList from './ObjectList.svelte';
import type { TableEntry } from '$lib/stores/workspace.svelte';
import { objectKey } from '$lib/browser/object-list';

// The rows draw their icons as fixed markup: it must stay the icon set's own drawing, attributes included.
const bare = (html: string) => html.replace(/<!--[^]*?-->/g, '');
const svgs = (html: string) => bare(html).match(/<svg[^]*?<\/svg>/g) ?? [];
const icon = (component: unknown, props: Record<string, unknown>) => svgs(render(component as AnyComponent, { props }).body)[0];

describe('object list row icons', () => {
	const entries: TableEntry[] = [
		{ name: 'orders', schema: 'public', type: 'table' },
		{ name: 'totals', schema: 'public', type: 'view' },
		{ name: 'refresh', schema: 'public', type: 'function', signature: '' }
	] as TableEntry[];
	const html = render(ObjectList as unknown as AnyComponent, {
		props: {
			entries,
			hasSchemas: true,
			grouped: true,
			search: '',
			pins: [objectKey(entries[0]!)],
			showSystem: false,
			selectedKey: null,
			modifiedKeys: new Set<string>(),
			scope: 'c/db',
			onSelect: () => {},
			onOpen: () => {},
			onMenu: () => {},
			onToggleSystem: () => {}
		}
	}).body;
	const row = (name: string) => bare(html).match(new RegExp(`<button[^>]*data-name="${name}"[^]*?</button>`))?.[0] ?? '';

	test.each([
		['orders', 'a table', Table2, { size: 12, class: 'shrink-0 text-[var(--object-table)]' }],
		['totals', 'a view', Eye, { size: 12, class: 'shrink-0 text-[var(--object-view)]', 'aria-label': 'View', 'data-testid': 'table-list-view-icon' }],
		['refresh', 'a routine', FunctionSquare, { size: 12, class: 'shrink-0 text-muted-foreground' }]
	])('the row of %s (%s) draws its kind icon', (name, _kind, component, props) => {
		expect(svgs(row(name))[0]).toBe(icon(component, props));
	});

	test('a pinned row draws the pin', () => {
		expect(svgs(row('orders'))).toContain(icon(Pin, { size: 11, class: 'shrink-0 text-muted-foreground', 'aria-label': 'Pinned' }));
		expect(svgs(row('totals'))).toHaveLength(1);
	});
});
