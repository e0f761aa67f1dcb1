import { describe, expect, it } from 'vitest';
import { layeredGraph, layeredLayout, placeInOrder, shortenLinks } from './layered-layout';

type Box = { id: string; width: number; height: number };
type Link = { source: string; target: string };
const RIGHT = { direction: 'right' as const, rankSpacing: 80, spacing: 60 };

// The shape of a schema with many keys: table i/2 is referred to by table i, and table i-1 by every second one.
function schema(n: number) {
	const boxes: Box[] = Array.from({ length: n }, (_, i) => ({ id: `t${i + 1}`, width: 180 + (i % 3) * 40, height: 60 + (i % 5) * 22 }));
	const links: Link[] = [];
	for (let i = 2; i <= n; i++) {
		links.push({ source: `t${Math.floor(i / 2)}`, target: `t${i}` });
		if (i % 2 === 0) links.push({ source: `t${i - 1}`, target: `t${i}` });
	}
	return { boxes, links };
}

const box = (id: string, width = 100, height = 50): Box => ({ id, width, height });

function overlaps(boxes: Box[], at: Map<string, { x: number; y: number }>) {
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

/** Pairs of links that cross, drawn straight from the right side of the source to the left side of the target. */
function crossings(boxes: Box[], links: Link[], at: Map<string, { x: number; y: number }>) {
	const size = new Map(boxes.map((b) => [b.id, b]));
	const seg = (l: Link) => {
		const a = at.get(l.source)!;
		const b = at.get(l.target)!;
		return [a.x + size.get(l.source)!.width, a.y + size.get(l.source)!.height / 2, b.x, b.y + size.get(l.target)!.height / 2];
	};
	const side = (s: number[], px: number, py: number) => Math.sign((s[2]! - s[0]!) * (py - s[1]!) - (s[3]! - s[1]!) * (px - s[0]!));
	let count = 0;
	for (let i = 0; i < links.length; i++)
		for (let j = i + 1; j < links.length; j++) {
			const l = links[i]!;
			const m = links[j]!;
			if ([l.source, l.target].some((id) => id === m.source || id === m.target)) continue;
			const s = seg(l);
			const t = seg(m);
			if (side(s, t[0]!, t[1]!) * side(s, t[2]!, t[3]!) < 0 && side(t, s[0]!, s[1]!) * side(t, s[2]!, s[3]!) < 0) count++;
		}
	return count;
}

describe('the layered layout', () => {
	const cycle = {
		boxes: ['a', 'b', 'c', 'd'].map((id) => box(id)),
		links: [
			{ source: 'a', target: 'b' },
			{ source: 'b', target: 'c' },
			{ source: 'c', target: 'a' },
			{ source: 'c', target: 'd' },
			{ source: 'd', target: 'c' }
		]
	};
	const parts = {
		boxes: [box('x', 120, 80), box('lone', 0, 0), box('y'), box('p'), box('q', 300, 200), box('r')],
		links: [
			{ source: 'x', target: 'y' },
			{ source: 'p', target: 'q' },
			{ source: 'q', target: 'r' },
			{ source: 'x', target: 'x' },
			{ source: 'x', target: 'missing' },
			{ source: 'x', target: 'y' }
		]
	};
	it.each([
		['one box', { boxes: [box('a')], links: [] }],
		['40 linked boxes', schema(40)],
		['200 linked boxes', schema(200)],
		['cycles and a pair linked both ways', cycle],
		['separate parts, an empty box, self, unknown and repeated links', parts]
	])('%s: every box placed without overlaps, from 0,0, the same every time', (_, { boxes, links }) => {
		const at = layeredLayout(boxes, links, RIGHT);
		expect([...at.keys()].sort()).toEqual(boxes.map((b) => b.id).sort());
		expect(overlaps(boxes, at)).toEqual([]);
		expect(Math.min(...[...at.values()].map((p) => p.x))).toBe(0);
		expect(Math.min(...[...at.values()].map((p) => p.y))).toBe(0);
		for (const p of at.values()) expect(Number.isInteger(p.x) && Number.isInteger(p.y)).toBe(true);
		expect(layeredLayout(boxes, links, RIGHT)).toEqual(at);
	});

	it('puts every referenced box in a rank before the boxes that refer to it', () => {
		const { boxes, links } = schema(200);
		const at = layeredLayout(boxes, links, RIGHT);
		const width = new Map(boxes.map((b) => [b.id, b.width]));
		const wrong = links.filter((l) => at.get(l.source)!.x + width.get(l.source)! + 80 > at.get(l.target)!.x);
		expect(wrong).toEqual([]);
	});

	it('turns only the links that close a cycle round', () => {
		const at = layeredLayout(cycle.boxes, cycle.links, RIGHT);
		const x = (id: string) => at.get(id)!.x;
		expect(x('a')).toBeLessThan(x('b'));
		expect(x('b')).toBeLessThan(x('c'));
		expect(x('c')).toBeLessThan(x('d'));
	});

	it('draws a graph that can be drawn without crossings without them, whatever order the boxes come in', () => {
		// Two tables each referred to by three, listed interleaved.
		const boxes = ['c1', 'd1', 'c2', 'd2', 'c3', 'd3', 'p', 'q'].map((id) => box(id));
		const links = ['c1', 'c2', 'c3'].map((c) => ({ source: 'p', target: c })).concat(['d1', 'd2', 'd3'].map((d) => ({ source: 'q', target: d })));
		const at = layeredLayout(boxes, links, RIGHT);
		expect(crossings(boxes, links, at)).toBe(0);
		// A binary tree of 31.
		const tree = schema(31).boxes;
		const treeLinks = Array.from({ length: 30 }, (_, i) => ({ source: `t${Math.floor((i + 2) / 2)}`, target: `t${i + 2}` }));
		expect(crossings(tree, treeLinks, layeredLayout(tree, treeLinks, RIGHT))).toBe(0);
	});

	it('crosses few links on the shape of a large schema', () => {
		// A bound for the picture this layout gives (132 crossings; the general engine's layered layout gives 139 on the same graph).
		const { boxes, links } = schema(200);
		expect(crossings(boxes, links, layeredLayout(boxes, links, RIGHT))).toBeLessThan(160);
	});

	it('places a box that is only referred to next to the box that refers to it, however far from the start', () => {
		const chain = ['c0', 'c1', 'c2', 'c3', 'c4'].map((id) => box(id));
		const links = [0, 1, 2, 3].map((i) => ({ source: `c${i}`, target: `c${i + 1}` })).concat([{ source: 's', target: 'c4' }]);
		const at = layeredLayout([...chain, box('s')], links, RIGHT);
		expect(at.get('s')!.x).toBe(at.get('c3')!.x);
	});

	it('reads its options from the graph: ranks down the page, their gaps', () => {
		const graph = {
			id: 'root',
			layoutOptions: { 'elk.algorithm': 'layered', 'elk.direction': 'DOWN', 'elk.layered.spacing.nodeNodeBetweenLayers': '50', 'elk.spacing.nodeNode': 'bad' },
			children: [
				{ id: 'a', width: 100, height: 40 },
				{ id: 'b', width: 100, height: 40 },
				{ id: 'c', width: 100, height: 40 }
			],
			edges: [{ id: 'e1', sources: ['a'], targets: ['b', 'c'] }]
		};
		const placed = layeredGraph(graph);
		const at = new Map(placed.children!.map((c) => [c.id, c]));
		expect(at.get('b')!.y).toBe(90);
		expect(at.get('c')!.y).toBe(90);
		// The default gap between boxes of one rank where the option is not a number.
		expect(Math.abs(at.get('b')!.x! - at.get('c')!.x!)).toBe(160);
		expect(placed.children!.map((c) => [c.id, c.width, c.height])).toEqual(graph.children.map((c) => [c.id, c.width, c.height]));
	});
});

describe('the shortest ranks', () => {
	// Deterministic small graphs, each checked against every ranking within reach.
	function* graphs() {
		let seed = 11;
		const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
		for (let g = 0; g < 40; g++) {
			const n = 3 + Math.floor(random() * 4);
			const links: Array<[number, number]> = [];
			for (let b = 1; b < n; b++) links.push([Math.floor(random() * b), b]);
			for (let k = 0; k < n; k++) {
				const a = Math.floor(random() * n);
				const b = Math.floor(random() * n);
				if (a < b && !links.some(([x, y]) => x === a && y === b)) links.push([a, b]);
			}
			yield { n, links };
		}
	}
	const length = (links: Array<[number, number]>, rank: ArrayLike<number>) => links.reduce((s, [a, b]) => s + rank[b]! - rank[a]!, 0);
	function shortest(n: number, links: Array<[number, number]>) {
		let best = Infinity;
		const r = new Array<number>(n).fill(0);
		const visit = (i: number) => {
			if (i === n) {
				if (links.every(([a, b]) => r[b]! > r[a]!)) best = Math.min(best, length(links, r));
				return;
			}
			for (let v = 0; v < n; v++) {
				r[i] = v;
				visit(i + 1);
			}
		};
		visit(0);
		return best;
	}

	it('gives every graph the least sum of link lengths, each link one rank long at least', () => {
		for (const { n, links } of graphs()) {
			// Start from the longest path from the first boxes, as the layout does (each link here runs to a later box).
			const rank = new Float64Array(n);
			for (let v = 0; v < n; v++) rank[v] = Math.max(0, ...links.filter(([, b]) => b === v).map(([a]) => rank[a]! + 1));
			shortenLinks(n, links, rank);
			expect(links.every(([a, b]) => rank[b]! > rank[a]!)).toBe(true);
			expect(Math.min(...rank)).toBe(0);
			expect(length(links, rank)).toBe(shortest(n, links));
		}
	});
});

describe('placing a rank', () => {
	it.each([
		['room for every wish', [10, 10], [0, 5], [5, 100], [1, 1], [0, 95]],
		['two wishing one place share it', [10, 10], [0, 4], [50, 50], [1, 1], [38, 52]],
		['a heavier item moves less', [10, 10], [0, 0], [20, 20], [3, 1], [12.5, 22.5]],
		['the order is kept', [10, 10, 10], [0, 0, 0], [30, 20, 10], [1, 1, 1], [5, 15, 25]]
	])('%s', (_, sizes, gaps, wanted, weights, tops) => {
		expect(placeInOrder(sizes, gaps, wanted, weights)).toEqual(tops);
	});
});
