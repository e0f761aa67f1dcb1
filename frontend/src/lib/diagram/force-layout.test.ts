import { describe, expect, it } from 'vitest';
import { forceGraph, forceLayout } from './force-layout';

// The shape of a schema with many keys: table i refers to table i/2 and every second one to its neighbour.
function schema(n: number) {
	const boxes = Array.from({ length: n }, (_, i) => ({ id: `t${i + 1}`, width: 180 + (i % 3) * 40, height: 60 + (i % 5) * 22 }));
	const links: Array<{ source: string; target: string }> = [];
	for (let i = 2; i <= n; i++) {
		links.push({ source: `t${i}`, target: `t${Math.floor(i / 2)}` });
		if (i % 2 === 0) links.push({ source: `t${i}`, target: `t${i - 1}` });
	}
	return { boxes, links };
}

function overlaps(boxes: Array<{ id: string; width: number; height: number }>, at: Map<string, { x: number; y: number }>) {
	const found: string[] = [];
	for (let i = 0; i < boxes.length; i++)
		for (let j = i + 1; j < boxes.length; j++) {
			const a = boxes[i]!;
			const b = boxes[j]!;
			const p = at.get(a.id)!;
			const q = at.get(b.id)!;
			if (p.x < q.x + b.width && q.x < p.x + a.width && p.y < q.y + b.height && q.y < p.y + a.height) found.push(`${a.id}/${b.id}`);
		}
	return found;
}

describe('the spring layout', () => {
	it.each([[1], [2], [40], [200]])('places %i boxes without overlaps, from 0,0, the same every time', (n) => {
		const { boxes, links } = schema(n);
		const at = forceLayout(boxes, links, { iterations: 300, spacing: 80 });
		expect([...at.keys()].sort()).toEqual(boxes.map((b) => b.id).sort());
		expect(overlaps(boxes, at)).toEqual([]);
		expect(Math.min(...[...at.values()].map((p) => p.x))).toBe(0);
		expect(Math.min(...[...at.values()].map((p) => p.y))).toBe(0);
		expect(forceLayout(boxes, links, { iterations: 300, spacing: 80 })).toEqual(at);
	});

	it('draws linked boxes nearer each other than boxes in general', () => {
		const { boxes, links } = schema(120);
		const at = forceLayout(boxes, links, { iterations: 300, spacing: 80 });
		const dist = (a: string, b: string) => Math.hypot(at.get(a)!.x - at.get(b)!.x, at.get(a)!.y - at.get(b)!.y);
		const linked = links.reduce((s, l) => s + dist(l.source, l.target), 0) / links.length;
		let all = 0;
		for (const a of boxes) for (const b of boxes) all += dist(a.id, b.id);
		expect(linked).toBeLessThan(all / (boxes.length * boxes.length) / 2);
	});

	it('keeps boxes stacked on one spot, unknown and self links from breaking it', () => {
		const boxes = [
			{ id: 'a', width: 100, height: 50 },
			{ id: 'b', width: 100, height: 50 },
			{ id: 'c', width: 0, height: 0 }
		];
		const links = [
			{ source: 'a', target: 'a' },
			{ source: 'a', target: 'missing' },
			{ source: 'a', target: 'b' }
		];
		const at = forceLayout(boxes, links, { iterations: 5, spacing: 0 });
		expect(overlaps(boxes, at)).toEqual([]);
		for (const p of at.values()) expect(Number.isFinite(p.x) && Number.isFinite(p.y)).toBe(true);
	});

	it('reads its options from the graph and gives every child a place', () => {
		const placed = forceGraph({
			id: 'root',
			layoutOptions: { 'elk.algorithm': 'force', 'elk.force.iterations': 'not a number', 'elk.spacing.nodeNode': '40' },
			children: [
				{ id: 'x', width: 50, height: 20 },
				{ id: 'y', width: 50, height: 20 }
			],
			edges: [{ id: 'e', sources: ['x'], targets: ['y'] }]
		});
		expect(placed.children?.map((c) => [c.id, typeof c.x, typeof c.y])).toEqual([
			['x', 'number', 'number'],
			['y', 'number', 'number']
		]);
	});
});
