/**
 * The "Left-right" layout: boxes in ranks along the direction of the foreign
 * keys (a referenced table before the tables that refer to it), the boxes of
 * a rank ordered to cross few lines and placed level with the boxes they are
 * linked to. The general layout engine takes seconds for a couple of hundred
 * boxes; this takes milliseconds, and the same graph always gives the same
 * picture.
 *
 * The steps: links that close a cycle are turned round; the ranks are those
 * that make the links shortest in sum; a link across several ranks passes a
 * point in each rank between; the ranks are sorted by the mean place of
 * their neighbours, sweeping both ways and keeping the order that crossed
 * least, and neighbours swapped where that crosses fewer; each rank's boxes
 * then move towards their neighbours as far as the gaps allow. Unlinked
 * parts of the graph are laid out apart and set in rows.
 */
import type { ElkNode } from 'elkjs/lib/elk-api';

export interface LayeredOptions {
	/** 'right': ranks from left to right; 'down': from top to bottom. */
	direction: 'right' | 'down';
	/** The gap between two ranks. */
	rankSpacing: number;
	/** The gap between two boxes of one rank, and between the laid-out parts. */
	spacing: number;
}

interface Box {
	id: string;
	width: number;
	height: number;
}

/** Places the graph's children (top-left corners, from 0,0) as the layout engine would return them. */
export function layeredGraph(graph: ElkNode): ElkNode {
	const options = graph.layoutOptions ?? {};
	const direction = String(options['elk.direction'] ?? 'RIGHT').toUpperCase() === 'DOWN' ? 'down' : 'right';
	const number = (value: unknown, fallback: number) => {
		const n = Number(value);
		return value !== undefined && Number.isFinite(n) && n >= 0 ? n : fallback;
	};
	const children = graph.children ?? [];
	const placed = layeredLayout(
		children.map((c) => ({ id: c.id, width: c.width ?? 0, height: c.height ?? 0 })),
		(graph.edges ?? []).flatMap((e) => e.sources.flatMap((s) => e.targets.map((t) => ({ source: s, target: t })))),
		{
			direction,
			rankSpacing: number(options['elk.layered.spacing.nodeNodeBetweenLayers'], 80),
			spacing: number(options['elk.spacing.nodeNode'], 60)
		}
	);
	return { ...graph, children: children.map((c) => ({ ...c, ...placed.get(c.id) })) };
}

export function layeredLayout(
	boxes: Box[],
	links: Array<{ source: string; target: string }>,
	options: LayeredOptions
): Map<string, { x: number; y: number }> {
	const out = new Map<string, { x: number; y: number }>();
	const n = boxes.length;
	if (n === 0) return out;
	const index = new Map<string, number>();
	boxes.forEach((b, i) => {
		if (!index.has(b.id)) index.set(b.id, i);
	});
	// Along the ranks ("thickness") and across them ("extent"), whatever the direction.
	const down = options.direction === 'down';
	const thick = boxes.map((b) => Math.max(0, down ? b.height : b.width));
	const extent = boxes.map((b) => Math.max(0, down ? b.width : b.height));

	// Each pair once; links to unknown boxes and a box's links to itself are left out.
	const succ: number[][] = boxes.map(() => []);
	const seen = new Set<number>();
	for (const l of links) {
		const a = index.get(l.source);
		const b = index.get(l.target);
		if (a === undefined || b === undefined || a === b) continue;
		const key = a * n + b;
		if (seen.has(key)) continue;
		seen.add(key);
		succ[a]!.push(b);
	}

	// Connected parts, each in the order of its first box.
	const part = new Int32Array(n).fill(-1);
	const parts: number[][] = [];
	const undirected: number[][] = boxes.map(() => []);
	succ.forEach((ts, a) => {
		for (const b of ts) {
			undirected[a]!.push(b);
			undirected[b]!.push(a);
		}
	});
	for (let s = 0; s < n; s++) {
		if (part[s] !== -1 || index.get(boxes[s]!.id) !== s) continue;
		const members: number[] = [];
		const stack = [s];
		part[s] = parts.length;
		while (stack.length) {
			const v = stack.pop()!;
			members.push(v);
			for (const w of undirected[v]!) {
				if (part[w] === -1) {
					part[w] = parts.length;
					stack.push(w);
				}
			}
		}
		members.sort((a, b) => a - b);
		parts.push(members);
	}

	const laid = parts.map((members) => layoutPart(members, succ, thick, extent, options));
	// The parts in rows, the largest first, each row about as wide as the whole is tall times 1.6.
	const order = laid.map((_, i) => i).sort((a, b) => parts[b]!.length - parts[a]!.length || a - b);
	const gap = options.spacing;
	let area = 0;
	let widest = 0;
	for (const p of laid) {
		const w = down ? p.extent : p.thick;
		const h = down ? p.thick : p.extent;
		area += (w + gap) * (h + gap);
		widest = Math.max(widest, w);
	}
	const rowWidth = Math.max(widest, Math.sqrt(area * 1.6));
	let x = 0;
	let y = 0;
	let rowHeight = 0;
	for (const i of order) {
		const p = laid[i]!;
		const w = down ? p.extent : p.thick;
		const h = down ? p.thick : p.extent;
		if (x > 0 && x + w > rowWidth) {
			x = 0;
			y += rowHeight + gap;
			rowHeight = 0;
		}
		for (const [v, at] of p.at) {
			const [px, py] = down ? [at.across, at.along] : [at.along, at.across];
			out.set(boxes[v]!.id, { x: Math.round(x + px), y: Math.round(y + py) });
		}
		x += w + gap;
		rowHeight = Math.max(rowHeight, h);
	}
	return out;
}

interface LaidPart {
	/** Where each box's corner lies: `along` the ranks, `across` them. */
	at: Map<number, { along: number; across: number }>;
	thick: number;
	extent: number;
}

/** A point a link passes in a rank it crosses. */
const POINT = -1;

function layoutPart(members: number[], succ: number[][], thick: number[], extent: number[], options: LayeredOptions): LaidPart {
	const m = members.length;
	if (m === 1) {
		const v = members[0]!;
		return { at: new Map([[v, { along: 0, across: 0 }]]), thick: thick[v]!, extent: extent[v]! };
	}
	// Within the part, boxes go by their place in it.
	const local = new Map(members.map((v, i) => [v, i]));
	const out: number[][] = members.map((v) => succ[v]!.map((w) => local.get(w)!));

	// 1. Links that close a cycle, found by a depth-first walk in box order, are turned round;
	// a pair linked both ways (or turned round onto a link it had) is one link.
	const dag: Array<[number, number]> = [];
	const kept = new Set<number>();
	const keep = (a: number, b: number) => {
		if (kept.has(a * m + b)) return;
		kept.add(a * m + b);
		dag.push([a, b]);
	};
	const state = new Uint8Array(m); // 0 not reached, 1 on the walk, 2 done
	for (let root = 0; root < m; root++) {
		if (state[root]) continue;
		const stack: Array<[number, number]> = [[root, 0]];
		state[root] = 1;
		while (stack.length) {
			const top = stack[stack.length - 1]!;
			const [v, i] = top;
			const ts = out[v]!;
			if (i >= ts.length) {
				state[v] = 2;
				stack.pop();
				continue;
			}
			top[1] = i + 1;
			const w = ts[i]!;
			if (state[w] === 1) keep(w, v);
			else {
				keep(v, w);
				if (state[w] === 0) {
					state[w] = 1;
					stack.push([w, 0]);
				}
			}
		}
	}
	const preds: number[][] = members.map(() => []);
	const nexts: number[][] = members.map(() => []);
	for (const [a, b] of dag) {
		nexts[a]!.push(b);
		preds[b]!.push(a);
	}

	// 2. Ranks: first one after the latest predecessor (in topological order, box order among equals) ...
	const rank = new Float64Array(m);
	const waiting = Int32Array.from(preds, (p) => p.length);
	const ready: number[] = [];
	for (let v = 0; v < m; v++) if (waiting[v] === 0) ready.push(v);
	for (let i = 0; i < ready.length; i++) {
		const v = ready[i]!;
		let r = 0;
		for (const p of preds[v]!) r = Math.max(r, rank[p]! + 1);
		rank[v] = r;
		for (const w of nexts[v]!) if (--waiting[w]! === 0) ready.push(w);
	}
	// ... then moved so that the links are shortest in sum: fewer points to route them through.
	shortenLinks(m, dag, rank);
	let ranks = 0;
	for (const r of rank) ranks = Math.max(ranks, r + 1);

	// 3. The items of each rank: the boxes (numbered as in the part), then a point for each link in each
	// rank it crosses.
	const box: number[] = members.map((_, i) => i);
	const size: number[] = members.map((v) => extent[v]!);
	const rankOf: number[] = Array.from(rank);
	const up: number[][] = members.map(() => []);
	const down: number[][] = members.map(() => []);
	for (const [a, b] of dag) {
		let from = a;
		for (let r = rank[a]! + 1; r < rank[b]!; r++) {
			const point = box.length;
			box.push(POINT);
			size.push(0);
			rankOf.push(r);
			up.push([from]);
			down.push([]);
			down[from]!.push(point);
			from = point;
		}
		down[from]!.push(b);
		up[b]!.push(from);
	}
	const count = box.length;

	// 4. A first order: a depth-first walk from the first ranks, so that linked boxes start near each other.
	const layers: number[][] = Array.from({ length: ranks }, () => []);
	const visited = new Uint8Array(count);
	const walk = (start: number) => {
		const stack = [start];
		while (stack.length) {
			const v = stack.pop()!;
			if (visited[v]) continue;
			visited[v] = 1;
			layers[rankOf[v]!]!.push(v);
			const next = down[v]!;
			for (let i = next.length - 1; i >= 0; i--) if (!visited[next[i]!]) stack.push(next[i]!);
		}
	};
	for (let i = 0; i < count; i++) if (up[i]!.length === 0) walk(i);
	for (let i = 0; i < count; i++) if (!visited[i]) walk(i);

	// Sweeps: each rank sorted by the mean place of its neighbours in the rank before (or after).
	const pos = new Float64Array(count);
	const number = (layer: number[]) => {
		for (let i = 0; i < layer.length; i++) pos[layer[i]!] = i;
	};
	layers.forEach(number);
	const tree = new Int32Array(count + 1);
	const crossings = () => {
		let total = 0;
		for (let r = 0; r + 1 < ranks; r++) total += crossingsBetween(layers[r]!, layers[r + 1]!.length, down, pos, tree);
		return total;
	};
	let best = layers.map((l) => l.slice());
	let fewest = crossings();
	// Items with neighbours on that side are sorted by their neighbours' mean place; the others keep their slots.
	const key = new Float64Array(count);
	const sortBy = (layer: number[], neighbours: number[][]) => {
		const moving: number[] = [];
		for (const v of layer) {
			const ns = neighbours[v]!;
			if (ns.length === 0) continue;
			let s = 0;
			for (const w of ns) s += pos[w]!;
			key[v] = s / ns.length;
			moving.push(v);
		}
		if (moving.length === 0) return;
		moving.sort((a, b) => key[a]! - key[b]! || pos[a]! - pos[b]!);
		let next = 0;
		for (let i = 0; i < layer.length; i++) if (neighbours[layer[i]!]!.length > 0) layer[i] = moving[next++]!;
		number(layer);
	};
	// Crossings of two neighbours' links when u stands before v.
	const pairCrossings = (u: number, v: number) => {
		let c = 0;
		for (const a of up[u]!) for (const b of up[v]!) if (pos[a]! > pos[b]!) c++;
		for (const a of down[u]!) for (const b of down[v]!) if (pos[a]! > pos[b]!) c++;
		return c;
	};
	// Neighbours swapped while that crosses fewer links.
	const transpose = () => {
		for (let pass = 0; pass < 8; pass++) {
			let better = false;
			for (const layer of layers) {
				for (let i = 0; i + 1 < layer.length; i++) {
					const u = layer[i]!;
					const v = layer[i + 1]!;
					if (pairCrossings(v, u) < pairCrossings(u, v)) {
						layer[i] = v;
						layer[i + 1] = u;
						pos[v] = i;
						pos[u] = i + 1;
						better = true;
					}
				}
			}
			if (!better) return;
		}
	};
	const ROUNDS = 12;
	for (let round = 0; round < ROUNDS && fewest > 0; round++) {
		for (let r = 1; r < ranks; r++) sortBy(layers[r]!, up);
		for (let r = ranks - 2; r >= 0; r--) sortBy(layers[r]!, down);
		const c = crossings();
		if (c < fewest) {
			fewest = c;
			best = layers.map((l) => l.slice());
		}
	}
	best.forEach((l, r) => (layers[r] = l));
	layers.forEach(number);
	transpose();

	// 5. Places across the ranks: each item as near the mean of its neighbours as the gaps allow.
	const gapBetween = (a: number, b: number) => (box[a] === POINT || box[b] === POINT ? options.spacing / 3 : options.spacing);
	const across = new Float64Array(count);
	for (const layer of layers) {
		let at = 0;
		layer.forEach((v, i) => {
			if (i > 0) at += gapBetween(layer[i - 1]!, v);
			across[v] = at;
			at += size[v]!;
		});
	}
	const centre = (v: number) => across[v]! + size[v]! / 2;
	const align = (layer: number[], sides: number[][][]) => {
		const wanted = layer.map((v) => {
			let s = 0;
			let k = 0;
			for (const side of sides) for (const w of side[v]!) {
				s += centre(w);
				k++;
			}
			return k === 0 ? centre(v) : s / k;
		});
		placeInOrder(
			layer.map((v) => size[v]!),
			layer.map((v, i) => (i === 0 ? 0 : gapBetween(layer[i - 1]!, v))),
			wanted,
			layer.map((v) => (box[v] === POINT ? 0.5 : 1 + up[v]!.length + down[v]!.length))
		).forEach((top, i) => (across[layer[i]!] = top));
	};
	for (let round = 0; round < 4; round++) {
		for (let r = 1; r < ranks; r++) align(layers[r]!, [up]);
		for (let r = ranks - 2; r >= 0; r--) align(layers[r]!, [down]);
	}
	for (let r = 0; r < ranks; r++) align(layers[r]!, [up, down]);

	// Ranks along: each as thick as its thickest box, boxes centred in it.
	const at = new Map<number, { along: number; across: number }>();
	let min = Infinity;
	let max = -Infinity;
	for (let v = 0; v < m; v++) {
		min = Math.min(min, across[v]!);
		max = Math.max(max, across[v]! + size[v]!);
	}
	let along = 0;
	for (const layer of layers) {
		let width = 0;
		for (const v of layer) if (box[v] !== POINT) width = Math.max(width, thick[members[v]!]!);
		for (const v of layer) {
			if (box[v] === POINT) continue;
			const t = thick[members[v]!]!;
			at.set(members[v]!, { along: along + (width - t) / 2, across: across[v]! - min });
		}
		along += width + options.rankSpacing;
	}
	return { at, thick: Math.max(0, along - options.rankSpacing), extent: Math.max(0, max - min) };
}

/**
 * Moves the ranks (each link at least one rank long) so that the links are
 * as short as possible in sum, by the network simplex method: a tree of
 * links of length one spanning every box, then tree links swapped for
 * others while that shortens the sum. Every step keeps the ranks valid, so
 * a very large graph that runs out of its step budget keeps a valid ranking.
 * The boxes are 0 … count-1 and connected; `rank` holds valid ranks and is
 * changed in place.
 */
export function shortenLinks(count: number, links: Array<[number, number]>, rank: Float64Array): void {
	const m = count;
	const e = links.length;
	if (m < 2 || e === 0) return;
	const from = Int32Array.from(links, ([a]) => a);
	const to = Int32Array.from(links, ([, b]) => b);
	const r = rank;
	const slack = (k: number) => r[to[k]!]! - r[from[k]!]! - 1;
	const incident: number[][] = Array.from({ length: m }, () => []);
	for (let k = 0; k < e; k++) {
		incident[from[k]!]!.push(k);
		incident[to[k]!]!.push(k);
	}

	// A tight tree: grown from box 0 over links of length one; where it stops, the whole tree is
	// shifted to make the nearest link tight.
	const inTree = new Uint8Array(m);
	const treeLink = new Uint8Array(e);
	inTree[0] = 1;
	const tree: number[] = [0];
	for (;;) {
		for (let i = 0; i < tree.length; i++) {
			for (const k of incident[tree[i]!]!) {
				const other = inTree[from[k]!] ? to[k]! : from[k]!;
				if (inTree[other] || slack(k) !== 0) continue;
				inTree[other] = 1;
				treeLink[k] = 1;
				tree.push(other);
			}
		}
		if (tree.length === m) break;
		let best = -1;
		for (let k = 0; k < e; k++) {
			if (inTree[from[k]!] === inTree[to[k]!]) continue;
			if (best < 0 || slack(k) < slack(best)) best = k;
		}
		// Connected, so some link leaves the tree.
		const delta = inTree[from[best]!] ? slack(best) : -slack(best);
		for (const v of tree) r[v]! += delta;
	}

	// Each tree link's cut value: removing it parts the tree into the side of its tail and the side of its
	// head; links from the tail's side to the head's count +1, links back −1. A negative value means the
	// sum shrinks by swapping that link for the tightest link going back.
	const low = new Int32Array(m);
	const lim = new Int32Array(m);
	const parentLink = new Int32Array(m);
	const postorder = new Int32Array(m);
	const cut = new Float64Array(e);
	const visited = new Uint8Array(m);
	const number = () => {
		let next = 0;
		const stack: Array<[number, number]> = [[0, 0]];
		parentLink.fill(-1);
		visited.fill(0);
		visited[0] = 1;
		low[0] = 0;
		while (stack.length) {
			const top = stack[stack.length - 1]!;
			const [v, i] = top;
			const ks = incident[v]!;
			if (i < ks.length) {
				top[1] = i + 1;
				const k = ks[i]!;
				if (!treeLink[k]) continue;
				const w = from[k] === v ? to[k]! : from[k]!;
				if (visited[w]) continue;
				visited[w] = 1;
				parentLink[w] = k;
				low[w] = next;
				stack.push([w, 0]);
			} else {
				postorder[next] = v;
				lim[v] = next++;
				stack.pop();
			}
		}
	};
	// Children before parents: a box's link to its parent from the box's own links and its children's values.
	const cutValues = () => {
		for (let i = 0; i < m; i++) {
			const c = postorder[i]!;
			const k = parentLink[c]!;
			if (k < 0) continue;
			const childIsTail = from[k] === c;
			let value = 1;
			for (const f of incident[c]!) {
				if (f === k) continue;
				const out = from[f] === c;
				const towardsHead = out === childIsTail;
				value += towardsHead ? 1 : -1;
				if (treeLink[f]) value += towardsHead ? -cut[f]! : cut[f]!;
			}
			cut[k] = value;
		}
	};
	// The box of a tree link that lies below the other (farther from box 0).
	const below = (k: number) => (parentLink[to[k]!] === k ? to[k]! : from[k]!);
	const under = (x: number, c: number) => low[c]! <= lim[x]! && lim[x]! <= lim[c]!;
	const budget = Math.max(100, Math.floor(2e7 / (m + e)));
	for (let step = 0; step < budget; step++) {
		number();
		cutValues();
		let leave = -1;
		for (let k = 0; k < e && leave < 0; k++) if (treeLink[k] && cut[k]! < 0) leave = k;
		if (leave < 0) break;
		const c = below(leave);
		const headBelow = c === to[leave];
		// The tightest link from the head's side to the tail's side.
		let enter = -1;
		for (let f = 0; f < e; f++) {
			if (treeLink[f]) continue;
			const a = under(from[f]!, c);
			const b = under(to[f]!, c);
			if (a === b) continue;
			const backward = headBelow ? a : b;
			if (backward && (enter < 0 || slack(f) < slack(enter))) enter = f;
		}
		if (enter < 0) break;
		// The head's side moves along by the entering link's slack, which makes it tight.
		const delta = slack(enter);
		for (let v = 0; v < m; v++) if (under(v, c) === headBelow) r[v]! += delta;
		treeLink[leave] = 0;
		treeLink[enter] = 1;
	}

	let min = Infinity;
	for (let v = 0; v < m; v++) min = Math.min(min, r[v]!);
	for (let v = 0; v < m; v++) r[v]! -= min;
}

/**
 * How many links between two neighbouring ranks cross, counted by sorting the
 * links by their upper end and counting the lower ends out of order.
 */
function crossingsBetween(upper: number[], lowerSize: number, down: number[][], pos: Float64Array, tree: Int32Array): number {
	const ends: number[] = [];
	for (const v of upper) {
		const first = ends.length;
		for (const w of down[v]!) ends.push(pos[w]!);
		if (ends.length - first > 1) {
			const lower = ends.slice(first).sort((a, b) => a - b);
			for (let i = 0; i < lower.length; i++) ends[first + i] = lower[i]!;
		}
	}
	// Inversions among the lower ends, with a Fenwick tree over the lower rank's places.
	tree.fill(0, 0, lowerSize + 1);
	let count = 0;
	let seen = 0;
	for (const p of ends) {
		// Ends already seen that lie after p cross this link.
		let below = 0;
		for (let i = p + 1; i > 0; i -= i & -i) below += tree[i]!;
		count += seen - below;
		for (let i = p + 1; i <= lowerSize; i += i & -i) tree[i]!++;
		seen++;
	}
	return count;
}

/**
 * Tops for items of the given sizes in this order, each gap at least as
 * given, as near the wanted centres as possible (least weighted squares):
 * the pool-adjacent-violators method on the tops less the room before each.
 */
export function placeInOrder(sizes: number[], gaps: number[], wanted: number[], weights: number[]): number[] {
	const n = sizes.length;
	const offset = new Float64Array(n);
	for (let i = 1; i < n; i++) offset[i] = offset[i - 1]! + sizes[i - 1]! + gaps[i]!;
	// Blocks of items that sit tight together: their summed weight and weighted mean.
	const start: number[] = [];
	const weight: number[] = [];
	const mean: number[] = [];
	for (let i = 0; i < n; i++) {
		const w = weights[i]!;
		let m = wanted[i]! - sizes[i]! / 2 - offset[i]!;
		let total = w;
		let first = i;
		while (mean.length && mean[mean.length - 1]! >= m) {
			const pw = weight.pop()!;
			const pm = mean.pop()!;
			first = start.pop()!;
			m = (pm * pw + m * total) / (pw + total);
			total += pw;
		}
		start.push(first);
		weight.push(total);
		mean.push(m);
	}
	const tops = new Array<number>(n);
	for (let b = 0; b < start.length; b++) {
		const end = b + 1 < start.length ? start[b + 1]! : n;
		for (let i = start[b]!; i < end; i++) tops[i] = mean[b]! + offset[i]!;
	}
	return tops;
}
