import { describe, expect, it } from 'vitest';
import { pacedValue, type PacedClock } from './paced-value';

/** A clock the test moves by hand. */
function fakeClock() {
	let now = 1_000;
	let next = 1;
	const timers = new Map<number, { at: number; run: () => void }>();
	const clock: PacedClock = {
		now: () => now,
		later: (run, ms) => {
			const id = next++;
			timers.set(id, { at: now + ms, run });
			return id;
		},
		cancel: (id) => void timers.delete(id as number)
	};
	const advance = (ms: number) => {
		now += ms;
		for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
			if (t.at <= now) {
				timers.delete(id);
				t.run();
			}
		}
	};
	return { clock, advance, pending: () => timers.size };
}

describe('pacedValue', () => {
	it('shows the first value at once, later ones at most once a period, the last one at the end of the period', () => {
		const { clock, advance } = fakeClock();
		const shown: number[] = [];
		const paced = pacedValue<number>((n) => shown.push(n), 250, clock);
		paced.set(25, true);
		expect(shown).toEqual([25]);
		for (const n of [500, 1_000, 1_500]) {
			advance(16);
			paced.set(n, true);
		}
		expect(shown).toEqual([25]);
		advance(250);
		expect(shown).toEqual([25, 1_500]);
		// Long after the last show, a change shows at once again.
		advance(1_000);
		paced.set(2_000, true);
		expect(shown).toEqual([25, 1_500, 2_000]);
	});

	it('shows the value at once when it stops changing, and nothing after', () => {
		const { clock, advance, pending } = fakeClock();
		const shown: number[] = [];
		const paced = pacedValue<number>((n) => shown.push(n), 250, clock);
		paced.set(25, true);
		advance(16);
		paced.set(600, true);
		advance(16);
		paced.set(1_000_000, false);
		expect(shown).toEqual([25, 1_000_000]);
		expect(pending()).toBe(0);
		advance(1_000);
		expect(shown).toEqual([25, 1_000_000]);
	});

	it('shows nothing more once disposed', () => {
		const { clock, advance } = fakeClock();
		const shown: number[] = [];
		const paced = pacedValue<number>((n) => shown.push(n), 250, clock);
		paced.set(1, true);
		advance(10);
		paced.set(2, true);
		paced.dispose();
		advance(1_000);
		expect(shown).toEqual([1]);
	});
});
