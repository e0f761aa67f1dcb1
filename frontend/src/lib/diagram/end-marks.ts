/**
 * The marks at the ends of a relation line, in crow's-foot notation: a bar
 * for "one", a ring for "zero", three toes for "many". Each mark is drawn in
 * a frame of its own where the box edge is at x = 0 and the line leaves the
 * box towards negative x; `endTransform` turns that frame to the handle's side.
 */
import type { Cardinality } from './diagram-model';

export interface EndMark {
	/** Bars and toes, as one path. */
	lines: string;
	/** The ring of a "zero", when there is one. */
	ring: { cx: number; cy: number; r: number } | null;
}

const bar = (x: number) => `M ${x} -6 V 6`;
const TOES = 'M -12 0 L 0 -6 M -12 0 L 0 6 M -12 0 L 0 0';
const RING_R = 3.5;

export function endMark(kind: Cardinality): EndMark {
	switch (kind) {
		case 'one':
			return { lines: `${bar(-6)} ${bar(-10)}`, ring: null };
		case 'zero-one':
			return { lines: bar(-6), ring: { cx: -14, cy: 0, r: RING_R } };
		case 'one-many':
			return { lines: `${TOES} ${bar(-16)}`, ring: null };
		case 'zero-many':
			return { lines: TOES, ring: { cx: -17.5, cy: 0, r: RING_R } };
	}
}

/** The box side a handle sits on, as the diagram component names it. */
export type HandleSide = 'left' | 'right' | 'top' | 'bottom';

/**
 * Places a mark at a line's end: on a left handle the line leaves towards the
 * left, as the mark is drawn; the other sides turn it.
 */
export function endTransform(x: number, y: number, side: HandleSide | string | undefined): string {
	const turn: Record<string, string> = { left: '', right: ' scale(-1 1)', top: ' rotate(90)', bottom: ' rotate(-90)' };
	return `translate(${x} ${y})${turn[side ?? 'left'] ?? ''}`;
}
