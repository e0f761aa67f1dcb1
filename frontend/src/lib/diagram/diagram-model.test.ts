import { describe, expect, it } from 'vitest';
import { buildDiagram, cardinality, layoutDiagram, nodeSize, pictureTransform, toDbml, type DiagramColumn, type DiagramSchema, type LayoutId } from './diagram-model';

const col = (name: string, over: Partial<DiagramColumn> = {}): DiagramColumn => ({
	name,
	type: 'int',
	isPrimary: false,
	isForeign: false,
	isUnique: false,
	isIndexed: false,
	hasNote: false,
	hasDefault: false,
	isAutoIncrement: false,
	nullable: true,
	defaultValue: null,
	note: null,
	...over
});

describe('cardinality, judged on the referencing side', () => {
	it.each<[string, string[], DiagramColumn[], string, string, boolean]>([
		['the whole primary key', ['a', 'b'], [col('a', { isPrimary: true, nullable: false }), col('b', { isPrimary: true, nullable: false })], 'one', 'zero-one', true],
		['part of the primary key', ['a'], [col('a', { isPrimary: true, nullable: false }), col('b', { isPrimary: true, nullable: false })], 'one', 'one-many', true],
		['not null and unique', ['c'], [col('id', { isPrimary: true }), col('c', { nullable: false, isUnique: true })], 'one', 'zero-one', false],
		['nullable', ['c'], [col('id', { isPrimary: true }), col('c')], 'zero-one', 'zero-many', false],
		['not null, not unique', ['c'], [col('id', { isPrimary: true }), col('c', { nullable: false })], 'one', 'zero-many', false],
		['a column the table does not list counts as nullable', ['gone'], [col('id', { isPrimary: true })], 'zero-one', 'zero-many', false]
	])('%s', (_label, key, columns, source, target, identifying) => {
		expect(cardinality(key, columns)).toEqual({ sourceCardinality: source, targetCardinality: target, isIdentifying: identifying });
	});
});

const shop: DiagramSchema = {
	tables: [
		{ name: 'customers', schema: 'public', columns: [{ name: 'id', type: 'integer', isPrimaryKey: true, nullable: false, defaultValue: "nextval('customers_id_seq'::regclass)" }] },
		{ name: 'customers', schema: 'sales', columns: [{ name: 'id', type: 'integer', isPrimaryKey: true, nullable: false }] },
		{
			name: 'orders',
			schema: 'sales',
			columns: [
				{ name: 'region', type: 'char(2)', isPrimaryKey: true, nullable: false },
				{ name: 'number', type: 'bigint', isPrimaryKey: true, nullable: false },
				{ name: 'customer_id', type: 'integer', isForeignKey: true }
			],
			foreignKeys: [{ name: 'orders_customer_fk', columns: ['customer_id'], referencedTable: 'customers', referencedColumns: ['id'], referencedSchema: 'public' }]
		},
		{
			name: 'lines',
			schema: 'sales',
			columns: [
				{ name: 'region', type: 'char(2)', isPrimaryKey: true, nullable: false },
				{ name: 'number', type: 'bigint', isPrimaryKey: true, nullable: false },
				{ name: 'line', type: 'int', isPrimaryKey: true, nullable: false }
			],
			foreignKeys: [{ name: 'lines_order_fk', columns: ['region', 'number'], referencedTable: 'orders', referencedColumns: ['region', 'number'], referencedSchema: 'sales' }]
		},
		{ name: 'v_orders', schema: 'sales', type: 'view', columns: [{ name: 'number', type: 'bigint' }] }
	],
	views: [{ name: 'v_orders', schema: 'sales', columns: [] }]
};

describe('building the diagram', () => {
	it('one node per table and view (a view listed twice is one), one line per key, on a grid of four', () => {
		const { nodes, edges } = buildDiagram(shop);
		expect(nodes.map((n) => [n.id, n.data.kind])).toEqual([
			['customers', 'table'],
			['sales.customers', 'table'],
			['sales.orders', 'table'],
			['sales.lines', 'table'],
			['sales.v_orders', 'view']
		]);
		expect(nodes[4]!.position).toEqual({ x: 0, y: 340 });
		expect(nodes[0]!.data.columns[0]!.isAutoIncrement).toBe(true);
		// The referenced schema decides: public.customers, though sales.customers is drawn too.
		expect(edges.map((e) => [e.id, e.source, e.target, e.sourceHandle, e.targetHandle])).toEqual([
			['sales.orders-orders_customer_fk', 'customers', 'sales.orders', 'id-r', 'customer_id-l'],
			['sales.lines-lines_order_fk', 'sales.orders', 'sales.lines', 'region-r', 'region-l']
		]);
		expect(edges[1]!.data).toMatchObject({ sourceLabel: '1', targetLabel: '1..*', isIdentifying: true });
		expect(edges[0]!.data).toMatchObject({ sourceLabel: '0..1', targetLabel: '0..*', isIdentifying: false });
	});

	it.each<[string, string[], string | null]>([
		['without the referenced schema, the own schema first', ['sales.customers', 'sales.orders', 'customers'], 'sales.customers'],
		['without the referenced schema and the own schema not drawn, the bare name', ['sales.orders', 'customers'], 'customers'],
		['the referenced table outside the drawn set: no line', ['sales.orders'], null]
	])('%s', (_label, only, source) => {
		const noSchema: DiagramSchema = {
			tables: shop.tables!.map((t) => ({ ...t, foreignKeys: t.foreignKeys?.map((fk) => ({ ...fk, referencedSchema: undefined })) }))
		};
		const { edges } = buildDiagram(noSchema, only);
		expect(edges.find((e) => e.target === 'sales.orders')?.source ?? null).toBe(source);
	});

	it('public."a.b" and a.b are two boxes, and a key reaches the one it names', () => {
		const { nodes, edges } = buildDiagram({
			tables: [
				{ name: 'a.b', schema: 'public', columns: [{ name: 'id', isPrimaryKey: true }] },
				{ name: 'b', schema: 'a', columns: [{ name: 'id', isPrimaryKey: true }] },
				{ name: 'c', schema: 'public', columns: [{ name: 'ref' }], foreignKeys: [{ columns: ['ref'], referencedTable: 'a.b', referencedColumns: ['id'], referencedSchema: 'public' }] }
			]
		});
		expect(nodes).toHaveLength(2 + 1);
		expect(new Set(nodes.map((n) => n.id)).size).toBe(3);
		const target = nodes.find((n) => n.data.schema === null && n.data.table === 'a.b')!;
		expect(edges.map((e) => e.source)).toEqual([target.id]);
	});

	it('an empty database draws nothing, and laying it out changes nothing', async () => {
		const { nodes, edges } = buildDiagram({ tables: [] });
		expect([nodes, edges]).toEqual([[], []]);
		expect(await layoutDiagram(nodes, edges, 'left-right')).toEqual([]);
	});
});

describe('layouts', () => {
	// Each layout is run by the engine itself: an option it does not know fails here, not in the window.
	it.each<[LayoutId]>([['left-right'], ['snowflake'], ['compact'], ['top-down']])('%s places every box', async (id) => {
		const { nodes, edges } = buildDiagram(shop);
		const placed = await layoutDiagram(nodes, edges, id);
		expect(placed.map((n) => n.id)).toEqual(nodes.map((n) => n.id));
		expect(new Set(placed.map((n) => `${Math.round(n.position.x)},${Math.round(n.position.y)}`)).size).toBe(nodes.length);
		// The first case also loads the layout engine, which takes a while on a loaded machine.
	}, 30_000);
});

describe('the picture', () => {
	it('every box is in it, however large the diagram', () => {
		const { nodes } = buildDiagram({ tables: Array.from({ length: 200 }, (_, i) => ({ name: `t${i}`, columns: [] })) });
		const t = pictureTransform(nodes);
		expect(t.zoom).toBeLessThan(0.5);
		for (const n of nodes) {
			const { width, height } = nodeSize(n);
			const [x, y] = [n.position.x * t.zoom + t.x, n.position.y * t.zoom + t.y];
			expect(x).toBeGreaterThanOrEqual(0);
			expect(y).toBeGreaterThanOrEqual(0);
			expect(x + width * t.zoom).toBeLessThanOrEqual(1920);
			expect(y + height * t.zoom).toBeLessThanOrEqual(1080);
		}
	});

	it('a single small box is zoomed at most twice', () => {
		expect(pictureTransform(buildDiagram({ tables: [{ name: 'x', columns: [] }] }).nodes).zoom).toBe(2);
	});
});

describe('DBML', () => {
	it('writes real defaults and comments, escaped, and quotes names that need it', () => {
		const schema: DiagramSchema = {
			tables: [
				{
					name: 'order items',
					schema: 'sales',
					comment: "Lines of an order, 'as sold'",
					columns: [
						{ name: 'id', type: 'integer', isPrimaryKey: true, isUnique: true, nullable: false, defaultValue: "nextval('s'::regclass)" },
						{ name: 'note', type: 'text', defaultValue: "'n/a'::text", comment: 'Free text\nsecond line' },
						{ name: 'qty', type: 'integer', nullable: false, defaultValue: '1' },
						{ name: 'order id', type: 'character varying(20)', isForeignKey: true }
					],
					foreignKeys: [{ name: 'fk', columns: ['order id'], referencedTable: 'orders', referencedColumns: ['id'], referencedSchema: 'sales' }]
				},
				{ name: 'orders', schema: 'sales', columns: [{ name: 'id', type: 'varchar(20)', isPrimaryKey: true, nullable: false }] },
				{ name: 'totals', schema: 'sales', type: 'materialized_view', columns: [{ name: 'n', type: 'bigint' }] }
			]
		};
		const { nodes, edges } = buildDiagram(schema);
		expect(toDbml(nodes, edges)).toBe(
			[
				'Table sales."order items" {',
				"  id integer [pk, increment, not null, default: `nextval('s'::regclass)`]",
				"  note text [default: 'n/a', note: 'Free text\\nsecond line']",
				'  qty integer [not null, default: 1]',
				'  "order id" "character varying(20)"',
				'',
				"  Note: 'Lines of an order, \\'as sold\\''",
				'}',
				'',
				'Table sales.orders {',
				'  id "varchar(20)" [pk, not null]',
				'}',
				'',
				'// MVIEW (DBML has no native view syntax — emitted as Table)',
				'Table sales.totals {',
				'  n bigint',
				'}',
				'',
				'Ref: sales.orders.id < sales."order items"."order id"'
			].join('\n')
		);
		expect(toDbml(nodes, edges)).not.toMatch(/TBD|see docs/);
	});
});
