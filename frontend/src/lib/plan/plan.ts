/**
 * The query plan as the Plan view reads it from db_queries_explain(_analyze),
 * and the graph the diagram draws: one box per node (ids "pn{n}" in
 * depth-first order) joined from parent to child, placed top-down by ELK's
 * layered layout.
 */
export interface PlanMetric {
	key: string;
	value: string;
}
export interface PlanNode {
	label: string;
	detail?: string;
	metrics?: PlanMetric[];
	children?: PlanNode[];
}
export interface PlanResult {
	format: string;
	raw: string;
	tree?: PlanNode;
}
export type PlanMode = 'diagram' | 'json' | 'raw';

export interface PlanBox {
	id: string;
	node: PlanNode;
	width: number;
	height: number;
	warn: boolean;
}
export interface PlanEdge {
	id: string;
	source: string;
	target: string;
}

export const BOX_WIDTH = 220;

/** A full scan: worth a warning border. */
export function isScanWarning(label: string): boolean {
	return /seq scan|collscan|all scan/i.test(label) || /^scan\b/i.test(label);
}

export function boxHeight(node: PlanNode): number {
	return 44 + (node.detail ? 16 : 0) + (node.metrics?.length ? 22 : 0);
}

export function planGraph(tree: PlanNode): { boxes: PlanBox[]; edges: PlanEdge[] } {
	const boxes: PlanBox[] = [];
	const edges: PlanEdge[] = [];
	const visit = (node: PlanNode, parent: string | null) => {
		const id = `pn${boxes.length}`;
		boxes.push({ id, node, width: BOX_WIDTH, height: boxHeight(node), warn: isScanWarning(node.label) });
		if (parent) edges.push({ id: `${parent}-${id}`, source: parent, target: id });
		for (const child of node.children ?? []) visit(child, id);
	};
	visit(tree, null);
	return { boxes, edges };
}

/** The mode shown: the diagram needs a tree, else JSON. */
export function effectiveMode(mode: PlanMode, plan: PlanResult | null): PlanMode {
	return mode === 'diagram' && !plan?.tree ? 'json' : mode;
}

/** JSON plans pretty-printed with indent 2; anything else as it came. */
export function planJsonText(plan: PlanResult): string {
	if (plan.format === 'json') {
		try {
			return JSON.stringify(JSON.parse(plan.raw), null, 2);
		} catch {
			return plan.raw;
		}
	}
	return plan.raw;
}

/** Positions from ELK's layered layout, top-down. */
export async function layoutPlan(boxes: PlanBox[], edges: PlanEdge[]): Promise<Map<string, { x: number; y: number }>> {
	const { default: ELK } = await import('elkjs/lib/elk.bundled.js');
	const elk = new ELK();
	const graph = await elk.layout({
		id: 'plan',
		layoutOptions: {
			'elk.algorithm': 'layered',
			'elk.direction': 'DOWN',
			'elk.layered.spacing.nodeNodeBetweenLayers': '50',
			'elk.spacing.nodeNode': '36',
			'elk.layered.nodePlacement.strategy': 'BRANDES_KOEPF'
		},
		children: boxes.map((b) => ({ id: b.id, width: b.width, height: b.height })),
		edges: edges.map((e) => ({ id: e.id, sources: [e.source], targets: [e.target] }))
	});
	const out = new Map<string, { x: number; y: number }>();
	for (const c of graph.children ?? []) out.set(c.id, { x: c.x ?? 0, y: c.y ?? 0 });
	return out;
}
