import { describe, expect, it } from 'vitest';
import { bucketKey, buildChart, changeType, firstConfig, inferRole, makeDataset, parseTime, thinningNote } from './chart-model';

describe('column roles', () => {
	it.each([
		['79 % numbers is a category', [...Array(15).fill('5'), ...Array(4).fill('x')], 'category'],
		['80 % numbers is a measure', [...Array(40).fill(3), ...Array(10).fill('x')], 'measure'],
		['dates are temporal', ['2024-01-01', '2024-01-02 10:00:00', null, ''], 'temporal'],
		['words are categories', ['a', 'b'], 'category'],
		['only nulls and blanks: category', [null, '', null], 'category']
	])('%s', (_label, values, role) => {
		expect(inferRole(values)).toBe(role);
	});

	it('looks at the first 50 rows only', () => {
		expect(inferRole([...Array(50).fill('1'), ...Array(200).fill('x')])).toBe('measure');
	});
});

describe('times', () => {
	it('reads a zone-less date-time as UTC, whatever the local zone', () => {
		process.env.TZ = 'America/New_York';
		expect(new Date(2024, 2, 10).getTimezoneOffset()).not.toBe(0);
		// Late on a Sunday: local parsing would move it to Monday in UTC.
		expect(parseTime('2024-03-10 23:30:00')).toBe(Date.UTC(2024, 2, 10, 23, 30));
		expect(bucketKey(parseTime('2024-03-10 23:30:00')!, 'day')).toBe('2024-03-10');
		expect(parseTime('2024-03-10T23:30:00+02:00')).toBe(Date.UTC(2024, 2, 10, 21, 30));
	});

	it.each([
		['2024-03-10T23:30:00Z', 'week', 'week of 2024-03-04'],
		['2024-03-11T00:00:00Z', 'week', 'week of 2024-03-11'],
		['2024-01-01T00:00:00Z', 'week', 'week of 2024-01-01'],
		['2023-01-01T12:00:00Z', 'week', 'week of 2022-12-26'],
		['2024-03-10T23:30:00Z', 'month', '2024-03'],
		['2024-12-31T23:59:59Z', 'year', '2024']
	] as const)('%s by %s → %s', (text, bucket, key) => {
		expect(bucketKey(Date.parse(text), bucket)).toBe(key);
	});

	it('buckets 61 days by Monday weeks in order', () => {
		const rows = Array.from({ length: 62 }, (_, i) => [new Date(Date.UTC(2024, 0, 1) + i * 86_400_000).toISOString().slice(0, 10), 1]);
		const result = buildChart(makeDataset(['d', 'n'], rows), { type: 'bar', x: 'd', y: ['n'], aggregate: 'sum' });
		if (!('chart' in result)) throw new Error(result.empty);
		expect(result.chart.categories.slice(0, 3)).toEqual(['week of 2024-01-01', 'week of 2024-01-08', 'week of 2024-01-15']);
		expect(result.chart.series[0]!.data.slice(0, 2)).toEqual([7, 7]);
	});
});

describe('configurations and builds', () => {
	const ds = makeDataset(
		['city', 'at', 'sales', 'qty'],
		[
			['Oslo', '2024-01-01', '10', 1],
			['Rome', '2024-01-02', '5', 2],
			['Oslo', '2024-01-03', 'n/a', 3]
		]
	);

	it('proposes a bar of the first measure over the first temporal column', () => {
		// "sales" holds two numbers in three cells: a category.
		expect(firstConfig(ds)).toEqual({ type: 'bar', x: 'at', y: ['qty'], aggregate: 'sum' });
	});

	it.each<[string, string[], unknown[][], Partial<ReturnType<typeof firstConfig>>]>([
		['a key column is not summed when another measure exists', ['id', 'at', 'amount'], [[1, '2024-01-01', 9.5], [2, '2024-01-02', 3]], { x: 'at', y: ['amount'], aggregate: 'sum' }],
		['only key columns: rows are counted', ['id', 'customer_id', 'city'], [[1, 7, 'Oslo'], [2, 8, 'Rome']], { x: 'city', y: [], aggregate: 'count' }],
		['camel-case and uuid keys too', ['orderId', 'uuid', 'qty', 'city'], [[1, 5, 2, 'Oslo']], { x: 'city', y: ['qty'], aggregate: 'sum' }],
		['a measure whose name only contains "id" is one', ['width', 'city'], [[3, 'Oslo']], { x: 'city', y: ['width'], aggregate: 'sum' }]
	])('first Y: %s', (_label, columns, rows, expected) => {
		expect(firstConfig(makeDataset(columns, rows))).toMatchObject(expected);
	});

	it('aggregates per group in first-seen order, gaps skipped', () => {
		const result = buildChart(ds, { type: 'bar', x: 'city', y: ['sales', 'qty'], aggregate: 'sum' });
		expect(result).toMatchObject({
			chart: { categories: ['Oslo', 'Rome'], series: [{ name: 'sales', data: [10, 5] }, { name: 'qty', data: [4, 2] }] },
			rendered: 2
		});
	});

	it('draws one "count" series for a count without Y', () => {
		const result = buildChart(ds, { type: 'bar', x: 'city', y: [], aggregate: 'count' });
		expect(result).toMatchObject({ chart: { series: [{ name: 'count', data: [2, 1] }] } });
	});

	it('says what is missing', () => {
		expect(buildChart(ds, { type: 'bar', x: null, y: ['qty'], aggregate: null })).toEqual({ empty: 'Pick an X dimension' });
		expect(buildChart(ds, { type: 'bar', x: 'city', y: [], aggregate: 'sum' })).toEqual({ empty: 'Pick at least one Y measure' });
	});

	it('switches to pie with the first Y only and sum for raw rows', () => {
		const pie = changeType({ type: 'line', x: 'city', y: ['qty', 'sales'], aggregate: null }, 'pie');
		expect(pie).toEqual({ type: 'pie', x: 'city', y: ['qty'], aggregate: 'sum' });
		expect(buildChart(ds, pie)).toMatchObject({ chart: { slices: [{ name: 'Oslo', value: 4 }, { name: 'Rome', value: 2 }] }, rendered: 2 });
	});

	it('thins 4,500 raw points to 1,500 (every third)', () => {
		const rows = Array.from({ length: 4500 }, (_, i) => [`k${i}`, i]);
		const result = buildChart(makeDataset(['k', 'v'], rows), { type: 'line', x: 'k', y: ['v'], aggregate: null });
		if (!('chart' in result)) throw new Error(result.empty);
		expect(result.rendered).toBe(1500);
		expect(result.chart.series[0]!.data.slice(0, 3)).toEqual([0, 3, 6]);
		expect(thinningNote(result)).toBe('1,500 / 4,500 pts');
	});

	it('draws raw temporal lines on a time axis sorted by time', () => {
		const result = buildChart(ds, { type: 'line', x: 'at', y: ['qty'], aggregate: null });
		expect(result).toMatchObject({ chart: { axis: 'time' }, rendered: 3 });
	});
});
