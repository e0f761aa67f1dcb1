/**
 * Where screens get their services. Each getter makes its service once.
 * Services of later screens join here as those screens are built.
 */
import { connectionService, type ConnectionService } from './connection-service';
import * as databaseService from './database-service';

export type DatabaseService = typeof databaseService;

export const serviceFacade = {
	getConnectionService(): ConnectionService {
		return connectionService;
	},
	getDatabaseService(): DatabaseService {
		return databaseService;
	},
	/** The command-backed services need no set-up. */
	async initialize(): Promise<void> {}
};
