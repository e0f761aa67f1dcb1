/// <reference lib="webworker" />
/** Lays diagrams out off the page's thread: one graph in, its placed graph (or the failure) out. */
import ELK from 'elkjs/lib/elk.bundled.js';
import type { ElkNode } from 'elkjs/lib/elk-api';
import { forceGraph } from './force-layout';
import { layeredGraph } from './layered-layout';

const elk = new ELK();
// The engine sets itself up on its first layout: done at once on a graph of two, before a diagram asks.
void elk
	.layout({ id: 'warm', layoutOptions: { 'elk.algorithm': 'rectpacking' }, children: [{ id: 'a', width: 10, height: 10 }, { id: 'b', width: 10, height: 10 }] })
	.catch(() => undefined);

self.onmessage = async (event: MessageEvent<{ id: number; graph: ElkNode }>) => {
	const { id, graph } = event.data;
	try {
		const algorithm = graph.layoutOptions?.['elk.algorithm'];
		const placed = algorithm === 'force' ? forceGraph(graph) : algorithm === 'layered' ? layeredGraph(graph) : await elk.layout(graph);
		self.postMessage({ id, graph: placed });
	} catch (error) {
		self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
	}
};
