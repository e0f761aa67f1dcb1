/**
 * The "Snowflake" layout: a spring model (Fruchterman–Reingold) over the
 * boxes. Linked boxes pull together, every pair pushes apart, a weak pull to
 * the middle keeps loose boxes near, and the steps shrink as the model cools;
 * boxes that still overlap are then pushed apart. The general layout engine
 * takes seconds for a couple of hundred boxes with this model; this takes a
 * few tens of milliseconds, and the same graph always gives the same picture.
 */
import type { ElkNode } from 'elkjs/lib/elk-api';

export interface ForceOptions {
	iterations: number;
	/** The gap kept between boxes. */
	spacing: number;
}

/** Places the graph's children (top-left corners, from 0,0) as the layout engine would return them. */
export function forceGraph(graph: ElkNode): ElkNode {
	const options = graph.layoutOptions ?? {};
	const iterations = Number(options['elk.force.iterations'] ?? 300);
	const spacing = Number(options['elk.spacing.nodeNode'] ?? 80);
	const children = graph.children ?? [];
	const placed = forceLayout(
		children.map((c) => ({ id: c.id, width: c.width ?? 0, height: c.height ?? 0 })),
		(graph.edges ?? []).flatMap((e) => e.sources.flatMap((s) => e.targets.map((t) => ({ source: s, target: t })))),
		{ iterations: Number.isFinite(iterations) && iterations > 0 ? iterations : 300, spacing: Number.isFinite(spacing) && spacing >= 0 ? spacing : 80 }
	);
	return { ...graph, children: children.map((c) => ({ ...c, ...placed.get(c.id) })) };
}

export function forceLayout(
	boxes: Array<{ id: string; width: number; height: number }>,
	links: Array<{ source: string; target: string }>,
	{ iterations, spacing }: ForceOptions
): Map<string, { x: number; y: number }> {
	const n = boxes.length;
	const out = new Map<string, { x: number; y: number }>();
	if (n === 0) return out;
	const w = Float64Array.from(boxes, (b) => Math.max(0, b.width));
	const h = Float64Array.from(boxes, (b) => Math.max(0, b.height));
	const index = new Map(boxes.map((b, i) => [b.id, i]));
	const pairs: Array<[number, number]> = [];
	for (const l of links) {
		const a = index.get(l.source);
		const b = index.get(l.target);
		if (a !== undefined && b !== undefined && a !== b) pairs.push([a, b]);
	}

	// The ideal distance between linked centres: a box and the gap.
	let size = 0;
	for (let i = 0; i < n; i++) size += (w[i]! + h[i]!) / 2;
	const k = size / n + spacing;
	const k2 = k * k;

	// Start on a sunflower spiral: spread evenly, and the same every time.
	const x = new Float64Array(n);
	const y = new Float64Array(n);
	const golden = Math.PI * (3 - Math.sqrt(5));
	for (let i = 0; i < n; i++) {
		const r = k * Math.sqrt(i + 0.5);
		x[i] = r * Math.cos(i * golden);
		y[i] = r * Math.sin(i * golden);
	}

	const dx = new Float64Array(n);
	const dy = new Float64Array(n);
	// The pull to the middle against the push of the others settles the boxes at about a quarter of the area they span.
	const gravity = 2;
	const start = k * Math.sqrt(n) * 0.5;
	for (let step = 0; step < iterations; step++) {
		dx.fill(0);
		dy.fill(0);
		for (let i = 0; i < n; i++) {
			const xi = x[i]!;
			const yi = y[i]!;
			for (let j = i + 1; j < n; j++) {
				let ex = xi - x[j]!;
				let ey = yi - y[j]!;
				let d2 = ex * ex + ey * ey;
				if (d2 < 1e-6) {
					// Two boxes on one spot part along a direction their places give.
					ex = Math.cos(i + j);
					ey = Math.sin(i + j);
					d2 = 1;
				}
				const f = k2 / d2; // (k² / d) along the unit vector (e / d)
				dx[i]! += ex * f;
				dy[i]! += ey * f;
				dx[j]! -= ex * f;
				dy[j]! -= ey * f;
			}
		}
		for (const [a, b] of pairs) {
			const ex = x[a]! - x[b]!;
			const ey = y[a]! - y[b]!;
			const d = Math.sqrt(ex * ex + ey * ey);
			const f = d / k; // (d² / k) along the unit vector
			dx[a]! -= ex * f;
			dy[a]! -= ey * f;
			dx[b]! += ex * f;
			dy[b]! += ey * f;
		}
		const temperature = start * (1 - step / iterations) + 1;
		for (let i = 0; i < n; i++) {
			const mx = dx[i]! - gravity * x[i]!;
			const my = dy[i]! - gravity * y[i]!;
			const len = Math.sqrt(mx * mx + my * my);
			if (len < 1e-9) continue;
			const move = Math.min(len, temperature) / len;
			x[i]! += mx * move;
			y[i]! += my * move;
		}
	}

	separate(x, y, w, h, spacing / 2);

	let minX = Infinity;
	let minY = Infinity;
	for (let i = 0; i < n; i++) {
		minX = Math.min(minX, x[i]! - w[i]! / 2);
		minY = Math.min(minY, y[i]! - h[i]! / 2);
	}
	for (let i = 0; i < n; i++) out.set(boxes[i]!.id, { x: Math.round(x[i]! - w[i]! / 2 - minX), y: Math.round(y[i]! - h[i]! / 2 - minY) });
	return out;
}

/** Pushes overlapping boxes (centres x, y) apart along the shorter way out until `gap` lies between every two. */
function separate(x: Float64Array, y: Float64Array, w: Float64Array, h: Float64Array, gap: number): void {
	const n = x.length;
	for (let pass = 0; pass < 200; pass++) {
		let moved = false;
		for (let i = 0; i < n; i++) {
			for (let j = i + 1; j < n; j++) {
				const ex = x[j]! - x[i]!;
				const ey = y[j]! - y[i]!;
				const ox = (w[i]! + w[j]!) / 2 + gap - Math.abs(ex);
				const oy = (h[i]! + h[j]!) / 2 + gap - Math.abs(ey);
				if (ox <= 0 || oy <= 0) continue;
				moved = true;
				if (ox < oy) {
					const s = (ex > 0 || (ex === 0 && i < j) ? 1 : -1) * (ox / 2 + 0.5);
					x[i]! -= s;
					x[j]! += s;
				} else {
					const s = (ey > 0 || (ey === 0 && i < j) ? 1 : -1) * (oy / 2 + 0.5);
					y[i]! -= s;
					y[j]! += s;
				}
			}
		}
		if (!moved) return;
	}
}
