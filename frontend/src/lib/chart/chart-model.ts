/**
 * What a result page looks like as a chart: the role of each column, a first
 * configuration, grouping with aggregates, time buckets computed in UTC, and
 * thinning of long series. The description it builds is drawn by the chart
 * component; nothing here depends on it.
 */

export type ChartType = 'bar' | 'line' | 'area' | 'pie' | 'scatter';
export type Aggregate = 'sum' | 'avg' | 'count' | 'min' | 'max';
export type Bucket = 'auto' | 'day' | 'week' | 'month' | 'year';
export type Role = 'measure' | 'temporal' | 'category';

export interface ChartConfig {
	type: ChartType;
	x: string | null;
	y: string[];
	aggregate: Aggregate | null;
	bucket?: Bucket;
}

export interface Dataset {
	columns: Array<{ name: string; role: Role }>;
	rowCount: number;
	value(row: number, column: string): unknown;
}

export type Point = number | null;

export interface ChartSeries {
	name: string;
	/** Values by category (category axis) or [time ms, value] pairs (time axis). */
	data: Point[] | Array<[number, Point]>;
}

export interface ChartDescription {
	type: ChartType;
	axis: 'category' | 'time' | 'none';
	categories: string[];
	series: ChartSeries[];
	/** Pie slices. */
	slices?: Array<{ name: string; value: number }>;
}

export type BuildResult = { empty: string } | { chart: ChartDescription; rendered: number; sampledFrom?: number };

export const MAX_POINTS = 2000;
const SAMPLE_ROWS = 50;
const DAY = 86_400_000;

// A date-time without a zone ("2024-03-10 23:30:00") is read as UTC, as the buckets are.
const ZONELESS = /^(\d{4}-\d{2}-\d{2})(?:[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?))?$/;

/** Epoch ms of a date cell, or null. */
export function parseTime(value: unknown): number | null {
	if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value.getTime();
	if (typeof value === 'number') return Number.isFinite(value) ? value : null;
	if (typeof value !== 'string') return null;
	const text = value.trim();
	if (!text) return null;
	const m = ZONELESS.exec(text);
	const ms = m ? Date.parse(`${m[1]}T${m[2] ?? '00:00:00'}Z`) : Date.parse(text);
	return Number.isNaN(ms) ? null : ms;
}

function looksTemporal(value: unknown): boolean {
	if (value instanceof Date) return !Number.isNaN(value.getTime());
	if (typeof value !== 'string' || !/[-/:T]/.test(value)) return false;
	return parseTime(value) !== null;
}

function looksNumeric(value: unknown): boolean {
	if (typeof value === 'number') return Number.isFinite(value);
	if (typeof value === 'string' && value.trim() !== '') return Number.isFinite(Number(value));
	return false;
}

export function inferRole(values: unknown[]): Role {
	const seen = values.slice(0, SAMPLE_ROWS).filter((v) => v !== null && v !== undefined && v !== '');
	if (seen.length === 0) return 'category';
	const numeric = seen.filter(looksNumeric).length;
	if (numeric >= 0.8 * seen.length) return 'measure';
	const temporal = seen.filter(looksTemporal).length;
	if (temporal >= 0.8 * seen.length) return 'temporal';
	return 'category';
}

export function makeDataset(columns: string[], rows: unknown[][]): Dataset {
	const index = new Map(columns.map((c, i) => [c, i]));
	return {
		columns: columns.map((name, i) => ({ name, role: inferRole(rows.slice(0, SAMPLE_ROWS).map((r) => r[i])) })),
		rowCount: rows.length,
		value: (row, column) => rows[row]?.[index.get(column) ?? -1]
	};
}

/** A column that names rows rather than measuring them ("id", "customer_id", "orderId", "uuid"): summing it means nothing. */
export function looksLikeKey(name: string): boolean {
	return /^(id|uuid|guid)$/i.test(name) || /[_\s.-](id|uuid|key)$/i.test(name) || /[a-z0-9](Id|ID|Uuid|UUID)$/.test(name);
}

export function firstConfig(dataset: Dataset): ChartConfig {
	const cols = dataset.columns;
	// A key column is numeric too, but its sum is no chart: the first other measure, or a count.
	const measure = cols.find((c) => c.role === 'measure' && !looksLikeKey(c.name))?.name ?? null;
	const x =
		cols.find((c) => c.role === 'temporal')?.name ??
		cols.find((c) => c.role === 'category' && c.name !== measure)?.name ??
		cols.find((c) => c.name !== measure)?.name ??
		cols[0]?.name ??
		null;
	const y = measure ? [measure] : [];
	return { type: 'bar', x, y, aggregate: y.length ? 'sum' : 'count' };
}

export function changeType(config: ChartConfig, type: ChartType): ChartConfig {
	const next: ChartConfig = { ...config, type };
	if ((type === 'bar' || type === 'pie') && !next.aggregate) next.aggregate = next.y.length ? 'sum' : 'count';
	if (type === 'pie') next.y = next.y.slice(0, 1);
	return next;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** The bucket's key of a time, in UTC. */
export function bucketKey(ms: number, bucket: Exclude<Bucket, 'auto'>): string {
	const d = new Date(ms);
	const y = d.getUTCFullYear();
	if (bucket === 'year') return String(y);
	if (bucket === 'month') return `${y}-${pad(d.getUTCMonth() + 1)}`;
	if (bucket === 'week') {
		const monday = new Date(Date.UTC(y, d.getUTCMonth(), d.getUTCDate() - ((d.getUTCDay() + 6) % 7)));
		// Named as the week it starts, so that the axis does not read as a single day.
		return `week of ${monday.getUTCFullYear()}-${pad(monday.getUTCMonth() + 1)}-${pad(monday.getUTCDate())}`;
	}
	return `${y}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

export function autoBucket(spanMs: number): Exclude<Bucket, 'auto'> {
	if (spanMs <= 60 * DAY) return 'day';
	if (spanMs <= 365 * DAY) return 'week';
	if (spanMs <= 3 * 365 * DAY) return 'month';
	return 'year';
}

/** A cell as a number, or null for a gap. */
export function numberOf(value: unknown): Point {
	if (typeof value === 'number') return Number.isFinite(value) ? value : null;
	if (typeof value === 'boolean') return value ? 1 : 0;
	if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value.getTime();
	if (typeof value === 'string') {
		const n = parseFloat(value);
		return Number.isFinite(n) ? n : null;
	}
	return null;
}

function aggregateOf(values: Point[], rows: number, fn: Aggregate): Point {
	if (fn === 'count') return rows;
	const nums = values.filter((v): v is number => v !== null);
	if (nums.length === 0) return null;
	if (fn === 'sum') return nums.reduce((a, b) => a + b, 0);
	if (fn === 'avg') return nums.reduce((a, b) => a + b, 0) / nums.length;
	if (fn === 'min') return Math.min(...nums);
	return Math.max(...nums);
}

/** Every k-th item from the first, k = ceil(n / max). */
export function thin<T>(items: T[], max = MAX_POINTS): T[] {
	if (items.length <= max) return items;
	const k = Math.ceil(items.length / max);
	return items.filter((_, i) => i % k === 0);
}

interface Groups {
	order: string[];
	rows: Map<string, number[]>;
}

function groupRows(dataset: Dataset, config: ChartConfig, x: string, temporal: boolean): Groups {
	const rows = new Map<string, number[]>();
	const add = (key: string, r: number) => {
		const list = rows.get(key);
		if (list) list.push(r);
		else rows.set(key, [r]);
	};
	if (!temporal) {
		for (let r = 0; r < dataset.rowCount; r++) {
			const v = dataset.value(r, x);
			if (v === null || v === undefined || v === '') continue;
			add(v instanceof Date ? v.toISOString() : String(v), r);
		}
		return { order: [...rows.keys()], rows };
	}
	const times: Array<[number, number]> = [];
	for (let r = 0; r < dataset.rowCount; r++) {
		const t = parseTime(dataset.value(r, x));
		if (t !== null) times.push([r, t]);
	}
	if (times.length === 0) return { order: [], rows };
	let lo = Infinity;
	let hi = -Infinity;
	for (const [, t] of times) {
		lo = Math.min(lo, t);
		hi = Math.max(hi, t);
	}
	const bucket = !config.bucket || config.bucket === 'auto' ? autoBucket(hi - lo) : config.bucket;
	for (const [r, t] of times) add(bucketKey(t, bucket), r);
	return { order: [...rows.keys()].sort(), rows };
}

export function buildChart(dataset: Dataset, config: ChartConfig): BuildResult {
	const xCol = dataset.columns.find((c) => c.name === config.x);
	if (!xCol) return { empty: 'Pick an X dimension' };
	const ys = config.y.filter((y) => dataset.columns.some((c) => c.name === y));
	if (ys.length === 0 && config.aggregate !== 'count') return { empty: 'Pick at least one Y measure' };
	const temporal = xCol.role === 'temporal';

	if (config.type === 'pie') {
		const fn = config.aggregate ?? 'sum';
		const groups = groupRows(dataset, config, xCol.name, temporal);
		const y = ys[0];
		let slices = groups.order
			.map((key) => {
				const rows = groups.rows.get(key)!;
				const value = fn === 'count' ? rows.length : aggregateOf(rows.map((r) => (y ? numberOf(dataset.value(r, y)) : 1)), rows.length, fn);
				return { name: key, value };
			})
			.filter((s): s is { name: string; value: number } => s.value !== null);
		const sampledFrom = slices.length > MAX_POINTS ? slices.length : undefined;
		slices = thin(slices);
		return { chart: { type: 'pie', axis: 'none', categories: [], series: [], slices }, rendered: slices.length, sampledFrom };
	}

	if (config.aggregate) {
		const groups = groupRows(dataset, config, xCol.name, temporal);
		const names = config.aggregate === 'count' && ys.length === 0 ? ['count'] : ys;
		let order = groups.order;
		const sampledFrom = order.length > MAX_POINTS ? order.length : undefined;
		order = thin(order);
		const series = names.map((name) => ({
			name,
			data: order.map((key) => {
				const rows = groups.rows.get(key)!;
				return aggregateOf(
					rows.map((r) => (ys.length ? numberOf(dataset.value(r, name)) : null)),
					rows.length,
					config.aggregate!
				);
			})
		}));
		return { chart: { type: config.type, axis: 'category', categories: order, series }, rendered: order.length, sampledFrom };
	}

	if (temporal && (config.type === 'line' || config.type === 'area' || config.type === 'scatter')) {
		let longest = 0;
		let sampledFrom: number | undefined;
		const series = ys.map((name) => {
			const points: Array<[number, Point]> = [];
			for (let r = 0; r < dataset.rowCount; r++) {
				const t = parseTime(dataset.value(r, xCol.name));
				if (t !== null) points.push([t, numberOf(dataset.value(r, name))]);
			}
			points.sort((a, b) => a[0] - b[0]);
			if (points.length > MAX_POINTS) sampledFrom = Math.max(sampledFrom ?? 0, points.length);
			const data = thin(points);
			longest = Math.max(longest, data.length);
			return { name, data };
		});
		return { chart: { type: config.type, axis: 'time', categories: [], series }, rendered: longest, sampledFrom };
	}

	const rows: number[] = [];
	for (let r = 0; r < dataset.rowCount; r++) {
		const v = dataset.value(r, xCol.name);
		if (v !== null && v !== undefined && v !== '') rows.push(r);
	}
	const sampledFrom = rows.length > MAX_POINTS ? rows.length : undefined;
	const kept = thin(rows);
	const label = (v: unknown) => (v instanceof Date ? v.toISOString() : String(v));
	return {
		chart: {
			type: config.type,
			axis: 'category',
			categories: kept.map((r) => label(dataset.value(r, xCol.name))),
			series: ys.map((name) => ({ name, data: kept.map((r) => numberOf(dataset.value(r, name))) }))
		},
		rendered: kept.length,
		sampledFrom
	};
}

export function thinningNote(result: BuildResult): string | null {
	if (!('chart' in result) || !result.sampledFrom) return null;
	return `${result.rendered.toLocaleString('en-US')} / ${result.sampledFrom.toLocaleString('en-US')} pts`;
}
