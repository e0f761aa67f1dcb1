/** Page arithmetic shared by the query tab and the table view. */

/** The page that keeps the first visible row on screen after a page-size change. */
export function pageAfterSizeChange(currentPage: number, oldSize: number, newSize: number): number {
	return Math.floor(((currentPage - 1) * oldSize) / newSize) + 1;
}

/** The same rule from an offset (the table view can show the last rows through an offset override). */
export function pageForOffset(offset: number, size: number): number {
	return Math.floor(offset / size) + 1;
}

/** Query tab: the total shown beside the pager. */
export function queryTabTotal(options: {
	actualCount?: number | null;
	page: number;
	pageSize: number;
	rowsInPage: number;
}): number {
	if (options.actualCount !== undefined && options.actualCount !== null) return options.actualCount;
	if (options.rowsInPage < options.pageSize) return (options.page - 1) * options.pageSize + options.rowsInPage;
	return options.page * options.pageSize;
}

export interface TableTotals {
	total: number;
	exact: boolean;
}

/** Table view: the running total after a page of `rows` rows at `offset`. */
export function tableTotals(options: {
	offset: number;
	rows: number;
	pageSize: number;
	previous: TableTotals;
	estimate?: number | null;
}): TableTotals {
	const { offset, rows, pageSize, previous } = options;
	if (previous.exact) return { total: Math.max(offset + rows, previous.total), exact: true };
	if (rows < pageSize) return { total: offset + rows, exact: true };
	return { total: Math.max(offset + rows, options.estimate ?? 0), exact: false };
}

/** The last page of `total` rows and the offset that shows exactly its final `size` rows. */
export function lastPage(total: number, size: number): { page: number; offsetOverride: number | null } {
	const page = Math.max(1, Math.ceil(total / size));
	const offsetOverride = total % size > 0 && total > size ? total - size : null;
	return { page, offsetOverride };
}

/** "of 1,234", "of ~5,000" or "of 501+". */
export function countLabel(options: {
	total: number;
	exact: boolean;
	shortPage: boolean;
	estimate?: number | null;
	page: number;
	pageSize: number;
}): string {
	const fmt = (n: number) => n.toLocaleString('en-US');
	if (options.exact || options.shortPage) return `of ${fmt(options.total)}`;
	if (options.estimate && options.estimate > 0) return `of ~${fmt(options.estimate)}`;
	return `of ${fmt(options.page * options.pageSize + 1)}+`;
}

/** "551-1,050" for the rows on screen; "0" for none. */
export function rangeLabel(offset: number, rows: number): string {
	if (rows <= 0) return '0';
	const fmt = (n: number) => n.toLocaleString('en-US');
	return `${fmt(offset + 1)}-${fmt(offset + rows)}`;
}

/**
 * The estimate the table view may show: the estimated count is of the whole table,
 * so with any filter in force there is none (the pager then says "of <n>+" until
 * the filter's rows are counted).
 */
export function estimateInForce(estimate: number | null, filtered: boolean): number | null {
	return filtered ? null : estimate;
}
