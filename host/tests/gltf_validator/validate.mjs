// Runs the Khronos glTF validator over the outputs the glTF tests kept, each against the
// input it was made from: an output may have no error or warning (by code, at a JSON
// pointer) that its input did not have; one converted from another format (its input
// line empty) may have none at all. Infos and hints are not compared.
//   node validate.mjs FOLDER
// FOLDER holds one folder per kept run, with a file `pair.txt`: the input's and the
// output's paths (relative to that folder), one a line, and the files they read.
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';

let validator;
try {
  validator = await import('gltf-validator');
} catch (e) {
  console.error(`the glTF validator is not installed (${e.code ?? e.message}): run scripts/install-deps.sh test`);
  process.exit(1);
}

const root = process.argv[2];
if (!root) {
  console.error('usage: node validate.mjs FOLDER');
  process.exit(2);
}

// Issues at severity 0 (error) and 1 (warning), as 'CODE at POINTER' with one message.
async function issuesOf(file, caseFolder) {
  const bytes = new Uint8Array(await readFile(file));
  const report = await validator.validateBytes(bytes, {
    uri: path.basename(file),
    maxIssues: 0,
    writeTimestamp: false,
    externalResourceFunction: async (uri) => {
      const target = path.resolve(path.dirname(file), decodeURIComponent(uri));
      // What a run kept is all there is to read: nothing outside its folder.
      if (path.relative(caseFolder, target).startsWith('..')) throw new Error(`${uri} is outside the kept run`);
      return new Uint8Array(await readFile(target));
    },
  });
  const issues = new Map();
  for (const m of report.issues.messages)
    if (m.severity <= 1) {
      const key = `${m.code} at ${m.pointer ?? '(no pointer)'}`;
      if (!issues.has(key)) issues.set(key, m.message);
    }
  return issues;
}

const runs = (await readdir(root, { withFileTypes: true }).catch(() => []))
  .filter((e) => e.isDirectory())
  .map((e) => e.name)
  .sort();
let passed = 0,
  failed = 0;
for (const run of runs) {
  const folder = path.join(root, run);
  let input, output;
  try {
    [input, output] = (await readFile(path.join(folder, 'pair.txt'), 'utf8')).split('\n');
    const before = input ? await issuesOf(path.join(folder, input), folder) : new Map();
    const after = await issuesOf(path.join(folder, output), folder);
    const added = [...after].filter(([key]) => !before.has(key));
    if (added.length === 0) {
      ++passed;
      continue;
    }
    ++failed;
    console.log(input ? `${run}: ${output} has issues ${input} does not have:` : `${run}: ${output} has issues:`);
    for (const [key, message] of added) console.log(`  ${key}: ${message}`);
  } catch (e) {
    ++failed;
    console.log(`${run}: not validated: ${e.message ?? e}`);
  }
}
if (runs.length === 0) {
  console.log(`no kept glTF outputs in ${root}: the glTF tests did not run`);
  failed = 1;
}
console.log(`validator ${validator.version()}: ${runs.length} outputs against their inputs`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
