import type { CompletionEntry } from '../completions';

type Row = [label: string, info: string, boost?: number];

/** Shell and cursor names. */
const SHELL: Row[] = [
	['db', 'The current database'], ['find()', 'Find documents'], ['findOne()', 'Find one document'],
	['findOneAndUpdate()', 'Find one document and update it', -1], ['findOneAndReplace()', 'Find one document and replace it', -1],
	['findOneAndDelete()', 'Find one document and delete it', -1], ['insertOne()', 'Insert one document'],
	['insertMany()', 'Insert several documents'], ['updateOne()', 'Update one document'], ['updateMany()', 'Update several documents'],
	['replaceOne()', 'Replace one document', -1], ['deleteOne()', 'Delete one document'], ['deleteMany()', 'Delete several documents'],
	['aggregate()', 'Run an aggregation pipeline'], ['count()', 'Count documents (deprecated)', -2], ['countDocuments()', 'Count matching documents'],
	['estimatedDocumentCount()', 'Estimated number of documents', -1], ['distinct()', 'Distinct values of a field'],
	['createIndex()', 'Create an index', -1], ['dropIndex()', 'Drop an index', -2], ['getIndexes()', 'List the indexes', -1],
	['drop()', 'Drop the collection', -2], ['sort()', 'Sort the cursor'], ['limit()', 'Limit the cursor'], ['skip()', 'Skip documents'],
	['project()', 'Choose the returned fields', -1], ['explain()', 'Explain the query plan', -1], ['hint()', 'Force an index', -2],
	['toArray()', 'All documents of the cursor', -1]
];

const QUERY_OPERATORS: Row[] = [
	['$eq', 'Equal to'], ['$ne', 'Not equal to'], ['$gt', 'Greater than'], ['$gte', 'Greater than or equal'], ['$lt', 'Less than'],
	['$lte', 'Less than or equal'], ['$in', 'In a list'], ['$nin', 'Not in a list'], ['$and', 'All conditions'], ['$or', 'Any condition'],
	['$not', 'Negate a condition', -1], ['$nor', 'No condition', -1], ['$exists', 'Field exists'], ['$type', 'Field has a BSON type', -1],
	['$regex', 'Matches a regular expression'], ['$elemMatch', 'An array element matches', -1], ['$size', 'Array has a length', -1],
	['$all', 'Array holds all values', -1], ['$text', 'Text search', -2], ['$where', 'JavaScript condition', -2],
	['$expr', 'Aggregation expression', -1]
];

const UPDATE_OPERATORS: Row[] = [
	['$set', 'Set fields'], ['$unset', 'Remove fields'], ['$inc', 'Increment a number'], ['$mul', 'Multiply a number', -1],
	['$rename', 'Rename a field', -1], ['$min', 'Keep the smaller value', -1], ['$max', 'Keep the larger value', -1],
	['$currentDate', 'Set to the current date', -1], ['$setOnInsert', 'Set only when inserting', -1], ['$push', 'Append to an array'],
	['$pull', 'Remove matching array elements'], ['$pullAll', 'Remove listed array elements', -1], ['$addToSet', 'Add to an array once'],
	['$pop', 'Remove the first or last array element', -1], ['$each', 'Several values for $push or $addToSet', -1],
	['$position', 'Where $push inserts', -2], ['$sort', 'Sort the array after $push', -2]
];

const STAGES: Row[] = [
	['$match', 'Filter documents'], ['$group', 'Group documents'], ['$project', 'Reshape documents'], ['$sort', 'Sort documents'],
	['$limit', 'Limit documents'], ['$skip', 'Skip documents'], ['$unwind', 'One document per array element'],
	['$lookup', 'Join another collection'], ['$addFields', 'Add fields'], ['$set', 'Add or replace fields', -1],
	['$unset', 'Remove fields', -1], ['$count', 'Count documents'], ['$facet', 'Several pipelines at once', -1],
	['$bucket', 'Group into ranges', -1], ['$bucketAuto', 'Group into even ranges', -2], ['$sortByCount', 'Group and count', -1],
	['$replaceRoot', 'Replace the document', -1], ['$sample', 'Random documents', -1], ['$out', 'Write to a collection', -2],
	['$merge', 'Merge into a collection', -2], ['$unionWith', 'Add another collection', -2]
];

const EXPRESSIONS: Row[] = [
	['$sum', 'Sum'], ['$avg', 'Average'], ['$min', 'Smallest value'], ['$max', 'Largest value'], ['$first', 'First value'],
	['$last', 'Last value'], ['$push', 'Collect values in an array'], ['$addToSet', 'Collect distinct values'], ['$count', 'Count in a group'],
	['$concat', 'Join strings'], ['$substr', 'Part of a string', -1], ['$toLower', 'Lower case', -1], ['$toUpper', 'Upper case', -1],
	['$split', 'Split a string', -1], ['$trim', 'Trim a string', -1], ['$dateToString', 'Format a date', -1], ['$year', 'Year of a date', -1],
	['$month', 'Month of a date', -1], ['$dayOfMonth', 'Day of a date', -1], ['$hour', 'Hour of a date', -1], ['$add', 'Add'],
	['$subtract', 'Subtract'], ['$multiply', 'Multiply'], ['$divide', 'Divide'], ['$mod', 'Remainder', -1], ['$size', 'Array length', -1],
	['$arrayElemAt', 'Array element at an index', -1], ['$filter', 'Filter an array', -1], ['$map', 'Map an array', -1],
	['$reduce', 'Reduce an array', -2], ['$cond', 'If then else'], ['$ifNull', 'A fallback for null', -1], ['$switch', 'Case by case', -1]
];

const CONSTRUCTORS: Row[] = [
	['ISODate()', 'A date from ISO text'], ['ObjectId()', 'An object id'], ['NumberInt()', '32-bit integer', -1],
	['NumberLong()', '64-bit integer', -1], ['NumberDecimal()', '128-bit decimal', -1], ['BinData()', 'Binary data', -2],
	['UUID()', 'A UUID', -1], ['new Date()', 'The current date']
];

const entries = (rows: Row[], type: CompletionEntry['type'] | ((label: string) => CompletionEntry['type'])): CompletionEntry[] =>
	rows.map(([label, info, boost = 0]) => ({ label, type: typeof type === 'function' ? type(label) : type, info, boost }));

/** The MongoDB editor's static list: 129 entries in six groups. */
export function mongoCompletions(): CompletionEntry[] {
	return [
		...entries(SHELL, (label) => (label.endsWith('()') ? 'function' : 'keyword')),
		...entries(QUERY_OPERATORS, 'keyword'),
		...entries(UPDATE_OPERATORS, 'keyword'),
		...entries(STAGES, 'keyword'),
		...entries(EXPRESSIONS, 'function'),
		...entries(CONSTRUCTORS, 'function')
	];
}

export interface CollectionInfo {
	name: string;
	columns?: Array<{ name: string; dataType?: string; type?: string }>;
}

/**
 * The schema's entries for the text before the cursor: collections after
 * "db.", a collection's fields after "{collection}.", else the collections.
 */
export function mongoSchemaCompletions(before: string, collections: CollectionInfo[]): CompletionEntry[] {
	const asCollection = (c: CollectionInfo): CompletionEntry => ({ label: c.name, type: 'class', info: `Collection: ${c.name}`, detail: `${c.columns?.length ?? 0} columns`, boost: 1 });
	const dotted = /([\w$]+)\.[\w$]*$/.exec(before);
	if (dotted && dotted[1] === 'db') return collections.map(asCollection);
	if (dotted) {
		const c = collections.find((x) => x.name === dotted[1]);
		if (!c) return [];
		return [
			{ label: '_id', type: 'property', info: 'Document ID', boost: 0 },
			{ label: 'createdAt', type: 'property', info: 'Creation timestamp', boost: 0 },
			{ label: 'updatedAt', type: 'property', info: 'Update timestamp', boost: 0 },
			...(c.columns ?? [])
				.filter((col) => !['_id', 'createdAt', 'updatedAt'].includes(col.name))
				.map((col) => ({ label: col.name, type: 'property' as const, info: `${c.name}.${col.name} (${col.dataType ?? col.type ?? 'unknown'})`, detail: col.dataType ?? col.type, boost: 0 }))
		];
	}
	return collections.map(asCollection);
}
