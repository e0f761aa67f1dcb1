import { describe, expect, it } from 'vitest';
import { boxHeight, effectiveMode, isScanWarning, layoutPlan, planGraph, planJsonText, type PlanNode } from './plan';

const tree: PlanNode = {
	label: 'Hash Join',
	detail: 'Hash Cond: (a.id = b.a_id)',
	metrics: [{ key: 'cost', value: '1.0..2.0' }],
	children: [{ label: 'Seq Scan on a' }, { label: 'Hash', children: [{ label: 'Index Scan on b', detail: 'b_pkey' }] }]
};

describe('plan view', () => {
	it('numbers boxes depth-first and joins parents to children', () => {
		const { boxes, edges } = planGraph(tree);
		expect(boxes.map((b) => [b.id, b.node.label])).toEqual([
			['pn0', 'Hash Join'],
			['pn1', 'Seq Scan on a'],
			['pn2', 'Hash'],
			['pn3', 'Index Scan on b']
		]);
		expect(edges.map((e) => [e.source, e.target])).toEqual([
			['pn0', 'pn1'],
			['pn0', 'pn2'],
			['pn2', 'pn3']
		]);
		expect(boxes.map((b) => b.height)).toEqual([82, 44, 44, 60]);
		expect(boxHeight({ label: 'x' })).toBe(44);
	});

	it('warns on full scans only', () => {
		for (const label of ['Seq Scan on t', 'COLLSCAN', 'Full Table All Scan', 'SCAN t']) expect(isScanWarning(label)).toBe(true);
		for (const label of ['Index Scan on t', 'Bitmap Heap Scan', 'SEARCH t USING INDEX']) expect(isScanWarning(label)).toBe(false);
	});

	it('falls back to JSON without a tree and pretty-prints JSON plans', () => {
		expect(effectiveMode('diagram', { format: 'text', raw: 'x' })).toBe('json');
		expect(effectiveMode('diagram', { format: 'json', raw: '[]', tree })).toBe('diagram');
		expect(effectiveMode('raw', { format: 'json', raw: '[]' })).toBe('raw');
		expect(planJsonText({ format: 'json', raw: '[{"Plan":{"a":1}}]' })).toBe('[\n  {\n    "Plan": {\n      "a": 1\n    }\n  }\n]');
		expect(planJsonText({ format: 'json', raw: 'not json' })).toBe('not json');
		expect(planJsonText({ format: 'text', raw: 'Seq Scan' })).toBe('Seq Scan');
	});

	// The first layout loads elkjs, which can take seconds on a busy machine.
	it('lays the tree out top-down with children below their parent', async () => {
		const { boxes, edges } = planGraph(tree);
		const at = await layoutPlan(boxes, edges);
		expect(at.size).toBe(4);
		expect(at.get('pn1')!.y).toBeGreaterThanOrEqual(at.get('pn0')!.y + 82 + 50);
		expect(at.get('pn3')!.y).toBeGreaterThan(at.get('pn2')!.y);
	}, 60_000);
});
