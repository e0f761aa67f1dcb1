/**
 * Where screens get their services. Each getter makes its service once.
 * Services of later screens join here as those screens are built.
 */
import { connectionService, type ConnectionService } from './connection-service';
import * as databaseService from './database-service';
import { createSchemaService, type SchemaService } from './schema-service';

export type DatabaseService = typeof databaseService;

let schemaService: SchemaService | null = null;

export const serviceFacade = {
	getConnectionService(): ConnectionService {
		return connectionService;
	},
	getDatabaseService(): DatabaseService {
		return databaseService;
	},
	getSchemaService(): SchemaService {
		schemaService ??= createSchemaService();
		return schemaService;
	},
	/** The command-backed services need no set-up. */
	async initialize(): Promise<void> {}
};
