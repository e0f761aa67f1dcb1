import { describe, expect, it } from 'vitest';
import { endMark, endTransform } from './end-marks';

describe('relation end marks', () => {
	it.each([
		['one', 2, 0, false],
		['zero-one', 1, 0, true],
		['one-many', 1, 3, false],
		['zero-many', 0, 3, true]
	] as const)('%s: %i bars, %i toes, ring %s', (kind, bars, toes, ring) => {
		const mark = endMark(kind);
		expect(mark.lines.match(/V 6/g)?.length ?? 0).toBe(bars);
		expect(mark.lines.match(/L 0 /g)?.length ?? 0).toBe(toes);
		expect(mark.ring !== null).toBe(ring);
	});

	it('keeps every mark between the box and the first 22 px of the line, which run straight', () => {
		for (const kind of ['one', 'zero-one', 'one-many', 'zero-many'] as const) {
			const { lines, ring } = endMark(kind);
			const xs = [...lines.matchAll(/[ML] (-?[\d.]+) /g)].map((m) => Number(m[1]));
			if (ring) xs.push(ring.cx - ring.r, ring.cx + ring.r);
			expect(Math.min(...xs)).toBeGreaterThanOrEqual(-22);
			expect(Math.max(...xs)).toBeLessThanOrEqual(0);
		}
	});

	it.each([
		['left', 'translate(10 20)'],
		['right', 'translate(10 20) scale(-1 1)'],
		['top', 'translate(10 20) rotate(90)'],
		['bottom', 'translate(10 20) rotate(-90)']
	])('turns the mark to a %s handle', (side, transform) => {
		expect(endTransform(10, 20, side)).toBe(transform);
	});
});
