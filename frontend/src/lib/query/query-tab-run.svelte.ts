/**
 * Running a query tab's text: one statement paged (its pages fetched as they are asked for) or, with
 * the automatic limit off, its whole answer kept in the core and streamed; a script statement by
 * statement, each outcome shown as it arrives; a text the core will not cut into statements refused
 * with its reason. Holds what the tab shows of the run: its log, the script's outcomes, the kept
 * answer, a cancel's time.
 */
import { normalizeError } from '$lib/client/errors';
import { counted } from '$lib/client/plural';
import type { GridColumn } from '$lib/grid/grid-model';
import type { KeptRows } from '$lib/grid/kept-rows.svelte';
import { streamKept, type KeptStream } from '$lib/query/kept-stream';
import { cancelActiveQuery, fetchQueryPage } from '$lib/query/query-execution';
import { formatDuration, pageQueryId, queryHash } from '$lib/query/query-text';
import { warningLogLines } from '$lib/query/result-warnings';
import { abbreviateStatement, chooseRunTarget, noRowsNote, outcomeSummary } from '$lib/query/script-run';
import { executeScript, scriptStatements, tabSessionManager, type ScriptOutcome, type ScriptRunResult } from '$lib/services/query-service';
import { serverPreferences } from '$lib/stores/server-preferences.svelte';
import { tabsStore, type Tab } from '$lib/stores/tabs.svelte';
import { workspaceStore } from '$lib/stores/workspace.svelte';
import { followTabDatabase } from '$lib/workspace/workspace-flows';

/** A whole answer the core keeps: the grid reads the rows it shows from the core, so its size costs the page nothing. */
export interface KeptAnswer {
	rows: KeptRows;
	columns: GridColumn[];
	streaming: boolean;
	elapsedMs: number | null;
	statement: string;
}

/** What a run reads of its tab, at the moment it starts. */
export interface RunTab {
	readonly tabId: string;
	readonly tab: Tab | undefined;
	readonly canRun: boolean;
	readonly text: string;
	readonly pageSize: number;
	readonly sqlEngine: boolean;
	readonly tabLanguage: string;
	/** The core cuts the text into statements (SQL in a SQL engine's tab). */
	readonly asksStatements: boolean;
	/** The editor's selection and cursor. */
	selection(): string | undefined;
	cursor(): number | null;
	/** The result's place is shown: a run shows its data. */
	showData(): void;
}

export const stamp = () => `[${new Date().toISOString()}]`;

export class QueryTabRun {
	executing = $state(false);
	logs = $state<string[]>([]);
	/** The outcomes of the last script run, as they arrive; empty after a single statement. */
	scriptOutcomes = $state<ScriptOutcome[]>([]);
	scriptRun = $state<ScriptRunResult | null>(null);
	shownOutcome = $state<number | null>(null);
	continueOnError = $state(false);
	/** When the running statement was cancelled, how long it had run (ms); null otherwise. */
	cancelledAfter = $state<number | null>(null);
	/** The refusal shown, while the tab shows it: headed "Not run", as nothing reached the server. */
	refusedText = $state<string | null>(null);
	/** A whole answer the core keeps (the automatic limit is off). */
	kept = $state<KeptAnswer | null>(null);
	#keptStream: KeptStream | null = null;
	#keptRun = 0;
	#scriptDocHash = '';
	#currentScript: string | null = null;
	#runStarted = 0;

	constructor(private readonly t: RunTab) {}

	log(...lines: string[]) {
		this.logs = [...this.logs, ...lines];
	}

	/** Lets go of the kept answer: its rows here and its file in the core. */
	dropKept() {
		this.#keptRun++;
		this.#keptStream?.close();
		this.#keptStream = null;
		this.kept?.rows.close();
		this.kept = null;
	}

	#askStatements = (query: string, cursor?: number) => scriptStatements(this.t.tab!.connectionId, query, cursor);

	/** Ctrl+Enter and Run: the selection, else the statement the cursor is in (the core says which). */
	async run(selection?: string) {
		const { tab, canRun, text } = this.t;
		if (!tab || !canRun || this.executing) return;
		const chosen = selection ?? this.t.selection() ?? '';
		if (!this.t.asksStatements) return this.#runStatement((chosen.trim() ? chosen : text).trim());
		const target = await chooseRunTarget(text, chosen, this.t.cursor(), this.#askStatements);
		if (target.kind === 'refused') return this.#showRefusal(target.message);
		if (target.kind === 'script') return this.#runScript(target.sql);
		return this.#runStatement(target.sql);
	}

	/** Ctrl+Shift+Enter and "Run script": every statement of the text; a text of one statement runs as before. */
	async runWholeScript() {
		const { tab, canRun, text } = this.t;
		if (!tab || !canRun || this.executing) return;
		if (!this.t.asksStatements) return this.#runStatement(text.trim());
		const target = await chooseRunTarget(text, text, null, this.#askStatements);
		if (target.kind === 'refused') return this.#showRefusal(target.message);
		if (target.kind === 'script') return this.#runScript(target.sql);
		return this.#runStatement(target.sql);
	}

	/** A text the core will not cut into statements: its reason takes the result's place, and nothing runs. */
	#showRefusal(message: string) {
		const { tabId, text } = this.t;
		this.dropKept();
		cancelActiveQuery(tabId);
		this.#currentScript = null;
		this.scriptOutcomes = [];
		this.scriptRun = null;
		this.shownOutcome = null;
		this.cancelledAfter = null;
		this.t.showData();
		tabsStore.initQueryPagination(tabId, { originalQuery: text, originalQueryHash: queryHash(text), runDocHash: queryHash(text) });
		tabsStore.setPaginationError(tabId, message);
		this.refusedText = message;
		this.logs = [`${stamp()} Not run: ${message}`];
	}

	/**
	 * Whether a statement's whole answer goes to the core: the automatic limit is off. Whether the tab's session
	 * may read on a pooled connection (no transaction, no connection of its own) is the core's to say: it refuses
	 * the stream (RES_003) and the statement runs in the session.
	 */
	async #keepsWholeAnswer(): Promise<boolean> {
		if (!this.t.sqlEngine || this.t.tabLanguage !== 'sql') return false;
		await serverPreferences.load();
		return !serverPreferences.autoLimitEnabled;
	}

	async #runStatement(statement: string) {
		if (!this.t.tab || !this.t.canRun) return;
		this.dropKept();
		if (await this.#keepsWholeAnswer()) return this.#runKept(statement);
		return this.#runPaged(statement);
	}

	/** The run's start: the outcomes of the run before go, and the result's place shows this one. */
	#start(firstLine: string) {
		this.#currentScript = null;
		this.scriptOutcomes = [];
		this.scriptRun = null;
		this.shownOutcome = null;
		this.executing = true;
		this.cancelledAfter = null;
		this.#runStarted = performance.now();
		this.t.showData();
		this.logs = [`${stamp()} ${firstLine}`];
		cancelActiveQuery(this.t.tabId);
	}

	#cancelledLine() {
		this.cancelledAfter ??= performance.now() - this.#runStarted;
		this.log(`${stamp()} Query cancelled after ${formatDuration(Math.round(this.cancelledAfter))}`);
	}

	async #runKept(statement: string) {
		const { tab, tabId } = this.t;
		if (!tab || !this.t.canRun) return;
		const whole = this.t.text;
		const run = ++this.#keptRun;
		this.#start('Starting query execution (all rows)...');
		tabsStore.initQueryPagination(tabId, { originalQuery: statement, originalQueryHash: queryHash(statement), runDocHash: queryHash(whole) });
		tabsStore.updateTabSettings(tabId, { currentPage: 1 });
		const queryId = pageQueryId(tabId);
		tabsStore.setPaginationActiveQueryId(tabId, queryId);
		const owned = () => run === this.#keptRun;
		const release = () => {
			if (tabsStore.getTab(tabId)?.settings.queryPagination?.activeQueryId === queryId) tabsStore.setPaginationActiveQueryId(tabId, null);
			this.executing = false;
		};
		let notReadOnly = false;
		this.#keptStream = streamKept(
			tab.connectionId,
			statement,
			{
				queryId,
				sessionId: tabSessionManager.getSessionForTab(tabId),
				autoLimit: { mode: 'disabled' },
				saveToHistory: true,
				tabId,
				database: workspaceStore.selectedDatabase ?? tab.database
			},
			{
				onStart: (columns, rows) => {
					if (!owned()) return rows.close();
					this.kept = { rows, columns, streaming: true, elapsedMs: null, statement };
					// The moment the first rows can be read: the grid benchmark's mark.
					performance.mark('korvanest:kept-answer-start', { detail: { tabId } });
				},
				onDone: (total, elapsedMs) => {
					if (!owned()) return;
					if (this.kept) this.kept = { ...this.kept, streaming: false, elapsedMs };
					release();
					this.log(`${stamp()} Query completed successfully`, `${stamp()} Rows returned: ${total}`, `${stamp()} Execution time: ${elapsedMs}ms`);
				},
				onError: (code, message) => {
					if (!owned()) return;
					release();
					if (this.kept) this.kept = { ...this.kept, streaming: false };
					if (code === 'QUERY_002') this.#cancelledLine();
					else if (code === 'RES_003' && !this.kept) {
						// Not a read, or the tab's session reads elsewhere (a transaction, USE, SET): it runs in the session.
						notReadOnly = true;
					} else {
						this.dropKept();
						tabsStore.setPaginationError(tabId, message);
						this.log(`${stamp()} Query failed: ${message}`);
					}
				}
			}
		);
		await this.#keptStream?.finished;
		if (notReadOnly && owned()) {
			this.#keptStream = null;
			return this.#runPaged(statement);
		}
	}

	async #runPaged(statement: string) {
		const { tab, tabId, pageSize } = this.t;
		if (!tab || !this.t.canRun) return;
		const whole = this.t.text;
		this.#start(`Starting query execution (page 1, size ${pageSize})...`);
		tabsStore.initQueryPagination(tabId, {
			originalQuery: statement,
			originalQueryHash: queryHash(statement),
			runDocHash: queryHash(whole)
		});
		tabsStore.updateTabSettings(tabId, { currentPage: 1 });
		const outcome = await fetchQueryPage({
			tabId,
			connectionId: tab.connectionId,
			database: workspaceStore.selectedDatabase ?? tab.database,
			query: statement,
			page: 1,
			pageSize
		});
		if (outcome.kind === 'result') {
			if (outcome.result.sessionDatabase) void followTabDatabase(tabId, outcome.result.sessionDatabase);
			this.log(
				`${stamp()} Query completed successfully`,
				`${stamp()} ${noRowsNote(outcome.result) ?? `Rows returned: ${outcome.result.rows?.length ?? 0}`}`,
				...(outcome.result.executionTime !== undefined ? [`${stamp()} Execution time: ${Math.round(outcome.result.executionTime)}ms`] : []),
				...warningLogLines(outcome.result, stamp())
			);
		} else if (outcome.kind === 'error') this.log(`${stamp()} Query failed: ${outcome.message}`);
		else if (outcome.kind === 'cancelled') this.#cancelledLine();
		this.executing = false;
	}

	#outcomeLine = (o: ScriptOutcome) =>
		`${stamp()} Statement ${o.index + 1} ${o.status === 'ok' ? 'completed' : o.status}: ${outcomeSummary(o)} (${formatDuration(Math.round(o.executionTimeMs))}) — ${abbreviateStatement(o.sql, 60)}`;

	/** Shows one statement's result set in the grid (its pages run that statement alone). */
	showOutcome(index: number) {
		const tabId = this.t.tabId;
		const outcome = this.scriptRun?.statements[index];
		if (!outcome?.result) return;
		this.shownOutcome = index;
		tabsStore.initQueryPagination(tabId, { originalQuery: outcome.sql, originalQueryHash: `${queryHash(outcome.sql)}#${index}`, runDocHash: this.#scriptDocHash });
		tabsStore.updateTabSettings(tabId, { currentPage: 1 });
		tabsStore.recordPageResult(tabId, 1, outcome.result, Math.round(outcome.executionTimeMs));
	}

	async #runScript(script: string) {
		const { tab, tabId } = this.t;
		if (!tab || !this.t.canRun) return;
		this.dropKept();
		const connectionId = tab.connectionId;
		this.#scriptDocHash = queryHash(this.t.text);
		this.#start(`Running the script statement by statement${this.continueOnError ? ', going on after errors' : ''}...`);
		tabsStore.initQueryPagination(tabId, { originalQuery: script, originalQueryHash: queryHash(script), runDocHash: this.#scriptDocHash });
		tabsStore.updateTabSettings(tabId, { currentPage: 1 });
		const scriptId = pageQueryId(tabId);
		tabsStore.setPaginationActiveQueryId(tabId, scriptId);
		// The slot lets Cancel reach the script; a cancelled script still shows what ran, a newer run replaces it.
		this.#currentScript = scriptId;
		const owned = () => this.#currentScript === scriptId;
		const release = () => {
			if (tabsStore.getTab(tabId)?.settings.queryPagination?.activeQueryId === scriptId) tabsStore.setPaginationActiveQueryId(tabId, null);
		};
		try {
			const result = await executeScript(
				connectionId,
				script,
				{
					queryId: scriptId,
					sessionId: tabSessionManager.getSessionForTab(tabId),
					autoLimit: { mode: 'explicit', value: this.t.pageSize },
					saveToHistory: true,
					tabId,
					database: workspaceStore.selectedDatabase ?? tab.database,
					continueOnError: this.continueOnError
				},
				(outcome) => {
					if (!owned()) return;
					this.scriptOutcomes = [...this.scriptOutcomes.filter((o) => o.index !== outcome.index), outcome].sort((a, b) => a.index - b.index);
					this.log(this.#outcomeLine(outcome));
				}
			);
			if (!owned()) return;
			release();
			this.scriptRun = result;
			this.scriptOutcomes = result.statements;
			const ran = result.statements.filter((o) => o.status !== 'skipped').length;
			this.logs = [
				...this.logs.filter((line) => !line.includes(' Statement ')),
				...result.statements.filter((o) => o.status !== 'skipped').map(this.#outcomeLine),
				`${stamp()} Script ${result.cancelled ? 'cancelled' : 'finished'}: ${ran} of ${counted(result.statements.length, 'statement')} run`
			];
			if (result.cancelled) this.cancelledAfter = performance.now() - this.#runStarted;
			const moved = [...result.statements].reverse().find((o) => o.result?.sessionDatabase)?.result?.sessionDatabase;
			if (moved) void followTabDatabase(tabId, moved);
			if (result.lastResultIndex !== null) this.showOutcome(result.lastResultIndex);
		} catch (error) {
			if (!owned()) return;
			release();
			const message = normalizeError(error).message;
			tabsStore.setPaginationError(tabId, message);
			this.log(`${stamp()} Script failed: ${message}`);
		} finally {
			this.executing = false;
		}
	}

	stop() {
		if (this.executing) this.cancelledAfter = performance.now() - this.#runStarted;
		// A kept answer keeps the rows read before the stop.
		cancelActiveQuery(this.t.tabId);
		this.executing = false;
	}
}
