// What a run of the real App must leave behind, checked once its program has ended: no process
// the world's fakes recorded (gh and agent calls, the context servers the agents started) still
// running, no process given a home, temporary or XDG folder outside the world, an empty
// temporary folder, a data folder whose folders are all private (0700; git repositories in it
// keep git's modes), and a guard folder (the home and temporary folders the program itself was
// started with) left as it was.
//
//   const before = await treeOf(guard);
//   ... run, record the processes, end the program ...
//   expect(await leftovers({ root, data, tmp, processes, guard, before })).toEqual([]);
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { lstat, readdir } from 'node:fs/promises';
import { join, relative } from 'node:path';

// One process a world's fake recorded, with the environment it was given.
export interface RecordedProcess {
  kind: string;
  pid: number;
  env: Record<string, string>;
}

// Whether the process has ended (a zombie nobody reaped counts as ended).
export function gone(pid: number): boolean {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

export function inside(root: string, path: string | undefined): boolean {
  if (!path) return false;
  const rel = relative(root, path);
  return rel !== '' && !rel.startsWith('..') && !rel.startsWith('/');
}

// The folder names a process was given that do not lie inside its world.
export function outsideTheWorld(root: string, p: RecordedProcess): string[] {
  const wrong: string[] = [];
  for (const name of ['HOME', 'TMPDIR']) {
    if (!inside(root, p.env[name])) wrong.push(`${p.kind} ${p.pid} ${name}=${p.env[name]}`);
  }
  for (const [name, value] of Object.entries(p.env)) {
    if (name.startsWith('XDG_') && !inside(root, value)) wrong.push(`${p.kind} ${p.pid} ${name}=${value}`);
  }
  return wrong;
}

// Whether nothing holds the data folder's lock.
export function lockIsFree(dataDir: string): boolean {
  try {
    execFileSync('flock', ['-n', join(dataDir, 'tamberlow.lock'), 'true']);
    return true;
  } catch {
    return false;
  }
}

// Every entry under the folder, relative and sorted.
export async function treeOf(dir: string): Promise<string[]> {
  const entries = await readdir(dir, { recursive: true });
  return entries.map(String).sort();
}

// Whether the folder is a git repository (a bare one, or a work tree's .git folder).
async function isGitRepository(dir: string): Promise<boolean> {
  try {
    return (await lstat(join(dir, 'HEAD'))).isFile() && (await lstat(join(dir, 'objects'))).isDirectory();
  } catch {
    return false;
  }
}

// The folders under (and including) `dir` whose mode is not 0700, as "path 0755". A git
// repository inside (the repository cache's bare clones) keeps git's own modes: the private
// folders above it are what keep others out, so neither it nor anything in it is looked at.
export async function notPrivate(dir: string): Promise<string[]> {
  const wrong: string[] = [];
  const walk = async (path: string) => {
    if (await isGitRepository(path)) return;
    const mode = (await lstat(path)).mode & 0o777;
    if (mode !== 0o700) wrong.push(`${path} ${mode.toString(8).padStart(4, '0')}`);
    for (const entry of await readdir(path, { withFileTypes: true })) {
      if (entry.isDirectory()) await walk(join(path, entry.name));
    }
  };
  await walk(dir);
  return wrong;
}

export interface WorldAfterRun {
  // The world folder, its data folder and its TMPDIR.
  root: string;
  data: string;
  tmp: string;
  // Every process the world's fakes recorded during the run.
  processes: RecordedProcess[];
  // A folder outside the world the program was started with as its home and temporary folders,
  // and its entries before the run.
  guard?: string;
  before?: string[];
}

// What the run left behind, one line per fault; empty when it left nothing.
export async function leftovers(world: WorldAfterRun): Promise<string[]> {
  const found: string[] = [];
  for (const p of world.processes) {
    if (!gone(p.pid)) found.push(`still running: ${p.kind} ${p.pid}`);
  }
  found.push(...world.processes.flatMap((p) => outsideTheWorld(world.root, p)).map((w) => `outside the world: ${w}`));
  const tmp = await treeOf(world.tmp).catch((err: Error) => [`(unreadable: ${err.message})`]);
  found.push(...tmp.map((e) => `left in TMPDIR: ${e}`));
  const open = await notPrivate(world.data).catch((err: Error) => [`${world.data} (unreadable: ${err.message})`]);
  found.push(...open.map((e) => `not private: ${e}`));
  if (!lockIsFree(world.data)) found.push(`the data folder's lock is still held`);
  if (world.guard !== undefined) {
    const now = await treeOf(world.guard);
    const before = new Set(world.before ?? []);
    found.push(...now.filter((e) => !before.has(e)).map((e) => `written outside the world: ${join(world.guard!, e)}`));
  }
  return found;
}
