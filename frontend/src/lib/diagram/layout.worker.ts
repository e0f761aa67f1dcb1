/// <reference lib="webworker" />
/** Lays diagrams out off the page's thread: one graph in, its placed graph (or the failure) out. */
import ELK from 'elkjs/lib/elk.bundled.js';
import type { ElkNode } from 'elkjs/lib/elk-api';
import { forceGraph } from './force-layout';

const elk = new ELK();
// The engine sets itself up on its first layout: done at once on a graph of two, before a diagram asks.
void elk
	.layout({ id: 'warm', layoutOptions: { 'elk.algorithm': 'layered' }, children: [{ id: 'a', width: 10, height: 10 }, { id: 'b', width: 10, height: 10 }], edges: [{ id: 'e', sources: ['a'], targets: ['b'] }] })
	.catch(() => undefined);

self.onmessage = async (event: MessageEvent<{ id: number; graph: ElkNode }>) => {
	const { id, graph } = event.data;
	try {
		const placed = graph.layoutOptions?.['elk.algorithm'] === 'force' ? forceGraph(graph) : await elk.layout(graph);
		self.postMessage({ id, graph: placed });
	} catch (error) {
		self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
	}
};
