// Types of generate-contract.mjs for the page's tests.
export const SCHEMA_PATH: string;
export const OUTPUT_PATH: string;
export function generateContract(schema: unknown): string;
export function readSchema(path?: string): unknown;
