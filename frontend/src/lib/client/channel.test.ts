import { describe, expect, it, vi } from 'vitest';
import { OrderedDelivery } from './channel';

describe('ordered delivery', () => {
	it('holds early messages until the gap is filled and ends at the end marker', () => {
		const seen: string[] = [];
		const onEnd = vi.fn();
		const d = new OrderedDelivery<string>((m) => seen.push(m), onEnd);
		d.push(2, 'c');
		d.push(0, 'a');
		expect(seen).toEqual(['a']);
		d.end(4);
		d.push(1, 'b');
		expect(seen).toEqual(['a', 'b', 'c']);
		expect(onEnd).not.toHaveBeenCalled();
		d.push(3, 'd');
		d.push(1, 'b again');
		expect(seen).toEqual(['a', 'b', 'c', 'd']);
		expect(onEnd).toHaveBeenCalledTimes(1);
		d.push(4, 'late');
		expect(seen).toHaveLength(4);
	});
});
