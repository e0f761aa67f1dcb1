/**
 * The schema diagram's boxes and lines, built from the cached database
 * schema: one node per table or view, one edge per foreign key whose
 * referenced table is drawn, with cardinality judged on the referencing side.
 * Also the layouts, the picture's fit and the DBML text.
 */
import { forceGraph } from './force-layout';
import { layeredGraph } from './layered-layout';

export interface SchemaColumnRecord {
	name: string;
	type?: string;
	nullable?: boolean;
	isPrimaryKey?: boolean;
	isForeignKey?: boolean;
	isUnique?: boolean;
	defaultValue?: string | null;
	comment?: string | null;
}

export interface SchemaForeignKeyRecord {
	columns: string[];
	referencedTable: string;
	referencedColumns: string[];
	referencedSchema?: string | null;
	name?: string | null;
}

export interface SchemaTableRecord {
	name: string;
	schema?: string | null;
	type?: string;
	columns?: SchemaColumnRecord[];
	foreignKeys?: SchemaForeignKeyRecord[];
	indexes?: string[];
	comment?: string | null;
}

export interface DiagramSchema {
	tables?: SchemaTableRecord[];
	views?: SchemaTableRecord[];
}

export type Cardinality = 'one' | 'zero-one' | 'one-many' | 'zero-many';

export interface DiagramColumn {
	name: string;
	type: string;
	isPrimary: boolean;
	isForeign: boolean;
	isUnique: boolean;
	isIndexed: boolean;
	hasNote: boolean;
	hasDefault: boolean;
	isAutoIncrement: boolean;
	nullable: boolean;
	/** Kept for the DBML text: the real default and comment. */
	defaultValue: string | null;
	note: string | null;
}

export interface DiagramNodeData {
	name: string;
	/** The parts the name is made of (the schema null for "public" or none). */
	schema: string | null;
	table: string;
	kind: 'table' | 'view' | 'mview';
	hasNote: boolean;
	note: string | null;
	columns: DiagramColumn[];
	[key: string]: unknown;
}

export interface DiagramNode {
	id: string;
	type: 'table';
	position: { x: number; y: number };
	data: DiagramNodeData;
	width?: number;
	height?: number;
	measured?: { width?: number; height?: number };
}

export interface DiagramEdgeData {
	sourceCardinality: Cardinality;
	targetCardinality: Cardinality;
	sourceLabel: string;
	targetLabel: string;
	isIdentifying: boolean;
	[key: string]: unknown;
}

export interface DiagramEdge {
	id: string;
	source: string;
	target: string;
	sourceHandle: string;
	targetHandle: string;
	type: 'relation';
	data: DiagramEdgeData;
}

/** The name, or "<schema>.<name>" when the schema is set and is not "public". */
export function qualifiedName(t: { name: string; schema?: string | null }): string {
	return t.schema && t.schema !== 'public' ? `${t.schema}.${t.name}` : t.name;
}

/**
 * A node's id: the qualified name, unless a part holds a dot (public."a.b"
 * beside table b of schema a would share one), then the parts as JSON.
 */
export function nodeId(t: { name: string; schema?: string | null }): string {
	const schema = t.schema && t.schema !== 'public' ? t.schema : null;
	if (t.name.includes('.') || (schema ?? '').includes('.')) return JSON.stringify([schema, t.name]);
	return qualifiedName(t);
}

const LABELS: Record<Cardinality, string> = { one: '1', 'zero-one': '0..1', 'one-many': '1..*', 'zero-many': '0..*' };

function autoIncrement(c: SchemaColumnRecord): boolean {
	const d = (c.defaultValue ?? '').toLowerCase();
	return (c.type ?? '').toLowerCase().includes('serial') || d.includes('nextval') || d.includes('auto_increment') || d.includes('identity');
}

function indexedColumns(t: SchemaTableRecord): Set<string> {
	// Index entries are names or definitions; a column counts as indexed when one names it in parentheses.
	const out = new Set<string>();
	for (const ix of t.indexes ?? []) {
		const inner = /\(([^)]*)\)/.exec(ix)?.[1];
		if (inner) for (const part of inner.split(',')) out.add(part.trim().replace(/^"|"$/g, ''));
	}
	return out;
}

function kindOf(t: SchemaTableRecord, fromViews: boolean): DiagramNodeData['kind'] {
	const type = (t.type ?? '').toLowerCase();
	if (type === 'materialized_view' || type === 'mview') return 'mview';
	if (fromViews || type === 'view') return 'view';
	return 'table';
}

/** Cardinality of a key, judged on the referencing side. */
export function cardinality(key: string[], columns: DiagramColumn[]): Pick<DiagramEdgeData, 'sourceCardinality' | 'targetCardinality' | 'isIdentifying'> {
	const byName = new Map(columns.map((c) => [c.name, c]));
	const keyCols = key.map((k) => byName.get(k));
	const nullable = keyCols.some((c) => !c || c.nullable);
	const unique = keyCols.some((c) => !!c && c.isUnique);
	const primary = columns.filter((c) => c.isPrimary).map((c) => c.name);
	const inPrimary = key.filter((k) => primary.includes(k));
	if (key.length > 0 && inPrimary.length === key.length && primary.length === key.length) return { sourceCardinality: 'one', targetCardinality: 'zero-one', isIdentifying: true };
	if (inPrimary.length > 0) return { sourceCardinality: 'one', targetCardinality: 'one-many', isIdentifying: true };
	if (!nullable && unique) return { sourceCardinality: 'one', targetCardinality: 'zero-one', isIdentifying: false };
	if (nullable) return { sourceCardinality: 'zero-one', targetCardinality: 'zero-many', isIdentifying: false };
	return { sourceCardinality: 'one', targetCardinality: 'zero-many', isIdentifying: false };
}

/** Builds the nodes (on a grid of four per row) and the edges of the drawn set (empty = all). */
export function buildDiagram(schema: DiagramSchema, only: string[] = []): { nodes: DiagramNode[]; edges: DiagramEdge[] } {
	const wanted = only.length ? new Set(only) : null;
	const seen = new Set<string>();
	const candidates: Array<{ t: SchemaTableRecord; view: boolean }> = [];
	// A view listed in both tables and views is one node.
	for (const [list, view] of [[schema.tables ?? [], false], [schema.views ?? [], true]] as const) {
		for (const t of list) {
			const id = nodeId(t);
			if (seen.has(id) || (wanted && !wanted.has(id))) continue;
			seen.add(id);
			candidates.push({ t, view });
		}
	}
	const nodes: DiagramNode[] = candidates.map(({ t, view }, i) => {
		const indexed = indexedColumns(t);
		const columns = (t.columns ?? []).map(
			(c): DiagramColumn => ({
				name: c.name,
				type: c.type ?? '',
				isPrimary: !!c.isPrimaryKey,
				isForeign: !!c.isForeignKey,
				isUnique: !!c.isUnique,
				isIndexed: indexed.has(c.name),
				hasNote: !!c.comment,
				hasDefault: c.defaultValue !== undefined && c.defaultValue !== null,
				isAutoIncrement: autoIncrement(c),
				nullable: c.nullable !== false,
				defaultValue: c.defaultValue ?? null,
				note: c.comment ?? null
			})
		);
		return {
			id: nodeId(t),
			type: 'table',
			position: { x: (i % 4) * 360, y: Math.floor(i / 4) * 340 },
			data: { name: qualifiedName(t), schema: t.schema && t.schema !== 'public' ? t.schema : null, table: t.name, kind: kindOf(t, view), hasNote: !!t.comment, note: t.comment ?? null, columns }
		};
	});
	const drawn = new Set(nodes.map((n) => n.id));
	const edges: DiagramEdge[] = [];
	candidates.forEach(({ t }, i) => {
		const node = nodes[i]!;
		for (const fk of t.foreignKeys ?? []) {
			const target = resolveReferenced(fk, t, drawn);
			const first = fk.columns[0];
			const firstRef = fk.referencedColumns[0];
			if (!target || !first || !firstRef) continue;
			const card = cardinality(fk.columns, node.data.columns);
			edges.push({
				id: fk.name ? `${node.id}-${fk.name}` : `${fk.columns.join('.')}-${target}`,
				source: target,
				target: node.id,
				sourceHandle: `${firstRef}-r`,
				targetHandle: `${first}-l`,
				type: 'relation',
				data: { ...card, sourceLabel: LABELS[card.sourceCardinality], targetLabel: LABELS[card.targetCardinality] }
			});
		}
	});
	return { nodes, edges };
}

/**
 * The node a key points at. With the referenced schema known, exactly that
 * object; without it (engines that give only a name), a dotted name that is
 * drawn, else the name in the referencing table's schema, else the bare name.
 */
function resolveReferenced(fk: SchemaForeignKeyRecord, from: SchemaTableRecord, drawn: Set<string>): string | null {
	if (fk.referencedSchema) {
		const id = nodeId({ schema: fk.referencedSchema, name: fk.referencedTable });
		return drawn.has(id) ? id : null;
	}
	const ref = fk.referencedTable;
	if (ref.includes('.') && drawn.has(ref)) return ref;
	const own = nodeId({ schema: from.schema, name: ref });
	if (from.schema && from.schema !== 'public' && drawn.has(own)) return own;
	const bare = nodeId({ name: ref });
	return drawn.has(bare) ? bare : null;
}

// ---- layouts -------------------------------------------------------------------------------

export type LayoutId = 'left-right' | 'snowflake' | 'compact' | 'top-down';

export const LAYOUTS: Array<{ id: LayoutId; label: string; text: string }> = [
	{ id: 'left-right', label: 'Left-right', text: 'Hierarchical flow, ideal for FK lineage chains' },
	{ id: 'snowflake', label: 'Snowflake', text: 'Highly connected tables cluster at the center' },
	{ id: 'compact', label: 'Compact', text: 'Tight rectangle packing for minimal area' }
];

export function layoutOptions(id: LayoutId): Record<string, string> {
	switch (id) {
		case 'left-right':
			return {
				'elk.algorithm': 'layered',
				'elk.direction': 'RIGHT',
				'elk.layered.spacing.nodeNodeBetweenLayers': '80',
				'elk.spacing.nodeNode': '60',
				'elk.layered.nodePlacement.strategy': 'BRANDES_KOEPF',
				'elk.layered.crossingMinimization.strategy': 'LAYER_SWEEP'
			};
		case 'top-down':
			return {
				'elk.algorithm': 'layered',
				'elk.direction': 'DOWN',
				'elk.layered.spacing.nodeNodeBetweenLayers': '50',
				'elk.spacing.nodeNode': '36',
				'elk.layered.nodePlacement.strategy': 'BRANDES_KOEPF'
			};
		case 'snowflake':
			return { 'elk.algorithm': 'force', 'elk.force.model': 'FRUCHTERMAN_REINGOLD', 'elk.force.iterations': '300', 'elk.spacing.nodeNode': '80' };
		case 'compact':
			return { 'elk.algorithm': 'rectpacking', 'elk.spacing.nodeNode': '40', 'elk.rectpacking.widthApproximation.targetWidth': '1400' };
	}
}

export function nodeSize(n: DiagramNode): { width: number; height: number } {
	return { width: n.measured?.width ?? n.width ?? 260, height: n.measured?.height ?? n.height ?? 180 };
}

type ElkGraph = import('elkjs/lib/elk-api').ElkNode;

/**
 * The layout worker: a layout of a few hundred boxes takes seconds, which
 * would stop the page from drawing. Undefined until first asked for; null
 * where workers cannot run (then layouts run on the page's thread).
 */
let layoutWorker: Promise<Worker | null> | undefined;
let workerCalls = 0;

function workerOrNull(): Promise<Worker | null> {
	layoutWorker ??= (async () => {
		if (typeof Worker === 'undefined') return null;
		try {
			const { default: LayoutWorker } = await import('./layout.worker?worker');
			return new LayoutWorker();
		} catch (error) {
			console.warn('Diagram layouts run on the page: no worker', error);
			return null;
		}
	})();
	return layoutWorker;
}

function layoutInWorker(worker: Worker, graph: ElkGraph): Promise<ElkGraph> {
	const id = ++workerCalls;
	return new Promise((resolve, reject) => {
		const done = () => {
			worker.removeEventListener('message', onMessage);
			worker.removeEventListener('error', onError);
		};
		const onMessage = (event: MessageEvent<{ id: number; graph?: ElkGraph; error?: string }>) => {
			if (event.data?.id !== id) return;
			done();
			if (event.data.graph) resolve(event.data.graph);
			else reject(new Error(event.data.error ?? 'Layout failed'));
		};
		// A worker that cannot start (its script refused or missing) is given up for good.
		const onError = (event: ErrorEvent) => {
			done();
			event.preventDefault();
			layoutWorker = Promise.resolve(null);
			worker.terminate();
			reject(new WorkerUnavailable(event.message || 'The layout worker failed'));
		};
		worker.addEventListener('message', onMessage);
		worker.addEventListener('error', onError);
		worker.postMessage({ id, graph });
	});
}

class WorkerUnavailable extends Error {}

async function layoutOnPage(graph: ElkGraph): Promise<ElkGraph> {
	if (graph.layoutOptions?.['elk.algorithm'] === 'force') return forceGraph(graph);
	if (graph.layoutOptions?.['elk.algorithm'] === 'layered') return layeredGraph(graph);
	const { default: ELK } = await import('elkjs/lib/elk.bundled.js');
	return new ELK().layout(graph);
}

let lastThread: 'worker' | 'page' | null = null;

/** Starts the layout worker ahead of the first layout (a diagram being opened), so that its start is not counted in it. */
export function prepareLayouts(): void {
	void workerOrNull();
}

/** Where the last layout ran. */
export function lastLayoutThread(): 'worker' | 'page' | null {
	return lastThread;
}

async function runLayout(graph: ElkGraph): Promise<ElkGraph> {
	const worker = await workerOrNull();
	if (worker) {
		try {
			const placed = await layoutInWorker(worker, graph);
			lastThread = 'worker';
			return placed;
		} catch (error) {
			if (!(error instanceof WorkerUnavailable)) throw error;
		}
	}
	lastThread = 'page';
	return layoutOnPage(graph);
}

/** New positions from the layout engine; nodes it did not place keep theirs. */
export async function layoutDiagram(nodes: DiagramNode[], edges: DiagramEdge[], id: LayoutId): Promise<DiagramNode[]> {
	if (nodes.length === 0) return nodes;
	const ids = new Set(nodes.map((n) => n.id));
	const graph = await runLayout({
		id: 'root',
		layoutOptions: layoutOptions(id),
		children: nodes.map((n) => ({ id: n.id, ...nodeSize(n) })),
		edges: edges.filter((e) => ids.has(e.source) && ids.has(e.target) && e.source !== e.target).map((e) => ({ id: e.id, sources: [e.source], targets: [e.target] }))
	});
	const at = new Map((graph.children ?? []).map((c) => [c.id, { x: c.x ?? 0, y: c.y ?? 0 }]));
	return nodes.map((n) => (at.has(n.id) ? { ...n, position: at.get(n.id)! } : n));
}

// ---- the picture -----------------------------------------------------------------------------

export const PICTURE = { width: 1920, height: 1080, pixelRatio: 2 };

/**
 * The view transform that puts every box in a picture of the given size:
 * the boxes' bounding box fitted with padding 0.1, zoomed at most 2 and as
 * little as it takes (a large diagram is shrunk, never cut off).
 */
export function pictureTransform(nodes: DiagramNode[], width = PICTURE.width, height = PICTURE.height): { x: number; y: number; zoom: number } {
	if (nodes.length === 0) return { x: 0, y: 0, zoom: 1 };
	let minX = Infinity;
	let minY = Infinity;
	let maxX = -Infinity;
	let maxY = -Infinity;
	for (const n of nodes) {
		const { width: w, height: h } = nodeSize(n);
		minX = Math.min(minX, n.position.x);
		minY = Math.min(minY, n.position.y);
		maxX = Math.max(maxX, n.position.x + w);
		maxY = Math.max(maxY, n.position.y + h);
	}
	const boxW = Math.max(1, maxX - minX);
	const boxH = Math.max(1, maxY - minY);
	const zoom = Math.min(2, Math.min(width / (boxW * 1.2), height / (boxH * 1.2)));
	return { x: (width - boxW * zoom) / 2 - minX * zoom, y: (height - boxH * zoom) / 2 - minY * zoom, zoom };
}

// ---- DBML ------------------------------------------------------------------------------------

/** A name as DBML takes it: bare when it is a plain identifier, else double-quoted. */
export function dbmlName(name: string): string {
	return /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : `"${name.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

/** A table's name: "schema.name" with each part quoted as needed. */
function dbmlTable(id: string, nodes: Map<string, DiagramNode>): string {
	const node = nodes.get(id);
	if (!node) return dbmlName(id);
	return node.data.schema ? `${dbmlName(node.data.schema)}.${dbmlName(node.data.table)}` : dbmlName(node.data.table);
}

function dbmlString(text: string): string {
	return `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\r?\n/g, '\\n')}'`;
}

function dbmlDefault(value: string): string {
	const v = value.trim();
	if (/^-?\d+(\.\d+)?$/.test(v) || /^(true|false|null)$/i.test(v)) return v;
	// A quoted literal, possibly with a cast ('anon'::text): the string itself.
	const literal = /^'((?:[^']|'')*)'(::[\w\s."[\]]+)?$/.exec(v);
	if (literal) return dbmlString(literal[1]!.replace(/''/g, "'"));
	// Anything else is an expression: between backticks, which DBML cannot escape, so those are dropped.
	return '`' + v.replace(/`/g, '') + '`';
}

export function toDbml(nodes: DiagramNode[], edges: DiagramEdge[]): string {
	const byId = new Map(nodes.map((n) => [n.id, n]));
	const lines: string[] = [];
	for (const n of nodes) {
		if (!n.data.name || n.data.columns.length === 0) continue;
		if (n.data.kind === 'view') lines.push('// VIEW (DBML has no native view syntax — emitted as Table)');
		if (n.data.kind === 'mview') lines.push('// MVIEW (DBML has no native view syntax — emitted as Table)');
		lines.push(`Table ${dbmlTable(n.id, byId)} {`);
		for (const c of n.data.columns) {
			const settings: string[] = [];
			if (c.isPrimary) settings.push('pk');
			if (c.isUnique && !c.isPrimary) settings.push('unique');
			if (c.isAutoIncrement) settings.push('increment');
			if (!c.nullable) settings.push('not null');
			if (c.defaultValue !== null) settings.push(`default: ${dbmlDefault(c.defaultValue)}`);
			if (c.note) settings.push(`note: ${dbmlString(c.note)}`);
			const type = c.type ? dbmlName(c.type.replace(/\s+/g, ' ')) : 'unknown';
			lines.push(`  ${dbmlName(c.name)} ${type}${settings.length ? ` [${settings.join(', ')}]` : ''}`);
		}
		if (n.data.note) lines.push('', `  Note: ${dbmlString(n.data.note)}`);
		lines.push('}', '');
	}
	for (const e of edges) {
		if (!byId.has(e.source) || !byId.has(e.target)) continue;
		const sm = e.data.sourceCardinality.includes('many');
		const tm = e.data.targetCardinality.includes('many');
		const op = sm && tm ? '<>' : !sm && !tm ? '-' : tm ? '<' : '>';
		const sc = e.sourceHandle.replace(/-r$/, '');
		const tc = e.targetHandle.replace(/-l$/, '');
		lines.push(`Ref: ${dbmlTable(e.source, byId)}.${dbmlName(sc)} ${op} ${dbmlTable(e.target, byId)}.${dbmlName(tc)}`);
	}
	return lines.join('\n');
}
