// Checks the analysis schema with a draft 2020-12 validator: the schema must compile in strict
// mode (no unknown keywords, valid against the 2020-12 meta-schema), and every shared case must
// get the verdict its file name gives ("valid-…" accepted, "invalid-…" refused), the same
// verdict the application's own validator gives.
//
//   node check.mjs <schema.json> <cases folder>
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const [schemaPath, casesDir] = process.argv.slice(2);
if (!schemaPath || !casesDir) {
  console.error("usage: node check.mjs <schema.json> <cases folder>");
  process.exit(2);
}

let Ajv2020;
try {
  ({ default: Ajv2020 } = await import("ajv/dist/2020.js"));
} catch (err) {
  console.error(`cannot load ajv (run npm ci in ${import.meta.dirname ?? "schema-check"}): ${err.message}`);
  process.exit(1);
}

const text = readFileSync(schemaPath, "utf8");
const schema = JSON.parse(text);
if (schema.$schema !== "https://json-schema.org/draft/2020-12/schema") {
  console.error(`schema names ${schema.$schema}, not draft 2020-12`);
  process.exit(1);
}

const ajv = new Ajv2020({ strict: true, allErrors: false });
let validate;
try {
  validate = ajv.compile(schema);
} catch (err) {
  console.error(`schema does not compile: ${err.message}`);
  process.exit(1);
}

let passed = 0;
let failed = 0;
const names = readdirSync(casesDir).filter((n) => n.endsWith(".json")).sort();
for (const name of names) {
  const expected = name.startsWith("valid-") ? true : name.startsWith("invalid-") ? false : null;
  if (expected === null) {
    console.log(`FAIL ${name}: name must begin with valid- or invalid-`);
    failed++;
    continue;
  }
  const doc = JSON.parse(readFileSync(join(casesDir, name), "utf8"));
  const got = validate(doc);
  if (got === expected) {
    console.log(`ok   ${name}`);
    passed++;
  } else {
    const why = got ? "accepted" : `refused: ${ajv.errorsText(validate.errors)}`;
    console.log(`FAIL ${name}: ${why}`);
    failed++;
  }
}
if (names.length === 0) {
  console.log(`FAIL no cases in ${casesDir}`);
  failed++;
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
